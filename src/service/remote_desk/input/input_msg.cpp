/*
 * Names, encodes and decodes the RequestToC payload variant. encode visits the variant and wraps
 * each alternative's fields in a one-key object through tagged. decode checks that shape,
 * dispatches on the key and reads each element through element, or through f32_from_json for the
 * Init and Release ratios. Either way it appends the variant name to any sjson::Error. f32_json
 * and f32_from_json carry the 32-bit ratios as shortest-form doubles, with non-finite and
 * out-of-range values handled explicitly.
 */
#include "service/remote_desk/input/input_msg.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace service::remote_desk {

namespace {
// Indexed by the variant's alternative index, so this order must stay that of RdpTocType: Init is
// 0, Keyboard is 5.
constexpr const char* kNames[] = {"Init", "Release", "MouseMove", "MouseClick", "MouseScroll", "Keyboard"};
}

const char* toc_name(const RdpTocType& v) { return kNames[v.index()]; }

sjson::OJson f32_json(float v) {
  // NaN and both infinities become JSON null, which f32_from_json turns away because null is not a
  // number.
  if (!std::isfinite(v)) return nullptr;
  // Shortest decimal text that reads back as this float, held as the double nearest to that text,
  // so the writer prints the same short digits.
  char buf[64];
  // Example: for 0.1f to_chars writes "0.1", and the double 0.1 is then written as 0.1 rather than
  // as the widened 0.100000001490116...; 64 bytes exceed any shortest float text.
  auto res = std::to_chars(buf, buf + sizeof(buf), v);
  double d = 0;
  std::from_chars(buf, res.ptr, d);  // locale-independent, unlike strtod
  return d;
}

float f32_from_json(const sjson::OJson& v) {
  if (!v.is_number()) sjson::invalid_type(v, "f32");
  double d = v.get<double>();
  if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
  // Past halfway between the largest float and 2^128 a value rounds to infinity.
  constexpr double kInfEdge = 0x1.ffffffp+127;
  // Example: 3.4028235e38 read as a double lies above the largest float but below kInfEdge, so it
  // is clamped to the largest float by the checks below instead of becoming infinity.
  if (d >= kInfEdge) return std::numeric_limits<float>::infinity();
  if (d <= -kInfEdge) return -std::numeric_limits<float>::infinity();
  // These clamps keep the final cast within float range, where converting a double to float is
  // defined.
  constexpr double kMax = static_cast<double>(std::numeric_limits<float>::max());
  if (d > kMax) return std::numeric_limits<float>::max();
  if (d < -kMax) return -std::numeric_limits<float>::max();
  return static_cast<float>(d);
}

}  // namespace service::remote_desk

namespace {

namespace rd = service::remote_desk;
using sjson::OJson;

OJson tagged(const char* name, OJson elements) {
  OJson o = OJson::object();
  o[name] = std::move(elements);
  return o;
}

// Decodes element i as T; a failure is rethrown with the variant name appended, e.g. "... in
// MouseClick". want() has already checked the length, so arr[i] exists.
template <class T>
T element(const OJson& arr, std::size_t i, const char* variant) {
  try {
    return sjson::decode<T>(arr[i]);
  } catch (const sjson::Error& e) {
    throw sjson::Error(std::string(e.what()) + " in " + variant);
  }
}

}  // namespace

// Each alternative writes its fields in declaration order. The final else can only be Keyboard,
// the one alternative left after the five tests, and it is written as state, key, platform.
OJson sjson::Codec<rd::RdpTocType>::encode(const rd::RdpTocType& v) {
  return std::visit(
      [](const auto& m) -> OJson {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, rd::toc::Init>) {
          return tagged("Init", OJson::array({rd::f32_json(m.x), rd::f32_json(m.y)}));
        } else if constexpr (std::is_same_v<M, rd::toc::Release>) {
          return tagged("Release", OJson::array({rd::f32_json(m.x), rd::f32_json(m.y)}));
        } else if constexpr (std::is_same_v<M, rd::toc::MouseMove>) {
          return tagged("MouseMove", OJson::array({m.dx, m.dy}));
        } else if constexpr (std::is_same_v<M, rd::toc::MouseClick>) {
          return tagged("MouseClick", OJson::array({sjson::encode(m.button), sjson::encode(m.state)}));
        } else if constexpr (std::is_same_v<M, rd::toc::MouseScroll>) {
          return tagged("MouseScroll", OJson::array({m.h, m.v}));
        } else {
          return tagged("Keyboard", OJson::array({sjson::encode(m.state), m.key, sjson::encode(m.platform)}));
        }
      },
      v);
}

rd::RdpTocType sjson::Codec<rd::RdpTocType>::decode(const OJson& raw) {
  if (!raw.is_object()) sjson::invalid_type(raw, "RdpTocType variant");
  // An empty object, or one with two keys, fails here before any name is read.
  if (raw.size() != 1) throw sjson::Error("expected an object with exactly one variant key");
  // The single member is reached through the object's underlying container, which indexes it by
  // position.
  const auto& members = static_cast<const OJson::object_t::Container&>(raw.get_ref<const OJson::object_t&>());
  const std::string& name = members[0].first;
  const OJson& arr = members[0].second;
  // Example: {"MouseMove":[1]} fails with "invalid length 1, expected 2 elements for MouseMove"; a
  // value that is not an array fails as the wrong type.
  auto want = [&](std::size_t n) {
    if (!arr.is_array()) sjson::invalid_type(arr, "a sequence for " + name);
    if (arr.size() != n)
      throw sjson::Error("invalid length " + std::to_string(arr.size()) + ", expected " + std::to_string(n) +
                         " elements for " + name);
  };
  if (name == "Init" || name == "Release") {
    want(2);
    float x, y;
    // Both ratios go through f32_from_json, so any JSON number is accepted and huge magnitudes
    // become infinities. A null written for a non-finite ratio is turned away, with the variant
    // name appended.
    try {
      x = rd::f32_from_json(arr[0]);
      y = rd::f32_from_json(arr[1]);
    } catch (const sjson::Error& e) {
      throw sjson::Error(std::string(e.what()) + " in " + name);
    }
    if (name == "Init") return rd::toc::Init{x, y};
    return rd::toc::Release{x, y};
  }
  if (name == "MouseMove") {
    want(2);
    return rd::toc::MouseMove{element<std::int64_t>(arr, 0, "MouseMove"), element<std::int64_t>(arr, 1, "MouseMove")};
  }
  if (name == "MouseClick") {
    want(2);
    return rd::toc::MouseClick{element<rd::MouseAction>(arr, 0, "MouseClick"),
                               element<rd::InputState>(arr, 1, "MouseClick")};
  }
  if (name == "MouseScroll") {
    want(2);
    return rd::toc::MouseScroll{element<std::int32_t>(arr, 0, "MouseScroll"),
                                element<std::int32_t>(arr, 1, "MouseScroll")};
  }
  if (name == "Keyboard") {
    want(3);
    return rd::toc::Keyboard{element<rd::InputState>(arr, 0, "Keyboard"), element<std::int64_t>(arr, 1, "Keyboard"),
                             element<types::GlobalPlat>(arr, 2, "Keyboard")};
  }
  // Unknown keys are errors rather than skipped.
  throw sjson::Error("unknown variant `" + name + "`");
}
