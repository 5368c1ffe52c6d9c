#pragma once
// The one strict-JSON module of the program: every reader and writer goes through it.
//
// Reading works in two steps. `parse_raw` checks the text (one JSON value, nothing but white
// space after it, valid UTF-8, no NUL byte anywhere, no leading byte-order mark, nesting at most
// 128 deep) and keeps every object member in arrival
// order, repeated keys included. Typed records are then decoded from that raw tree by `decode<T>`,
// which refuses a record whose object repeats a key; untyped values (`Json`) are made with
// `to_untyped`, where the last occurrence of a repeated key wins and members are kept ordered by
// key (ascending byte order), which is also the order they are written in. sjson_direct.h reads
// the same texts to the same untyped values in one pass, for the datagram envelope.
//
// Writing: typed records write their fields in declaration order (`encode` gives an `OJson`),
// absent optional fields are left out; texts escape only the quotation mark, the reverse solidus
// and control characters (lower-case hex), everything else is raw UTF-8.
//
// A record opts in by listing its fields, e.g.
//   struct Feature { std::string name; std::string version; };
//   SJSON_RECORD(Feature, name, version)
// and an enumeration by listing its names:
//   enum class RdpDir { Left, Right };  SJSON_ENUM(RdpDir, Left, Right)
// Records are also read from an array of their field values in field order; enumerations also
// from an object holding the name as its only key with null as its value.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace sjson {

using Json = nlohmann::json;           // untyped value: members ordered by key, last key wins
using OJson = nlohmann::ordered_json;  // raw tree / typed output: members in their own order

struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr int kMaxDepth = 128;

// --- text level ---------------------------------------------------------------------------------

// Parses one JSON value strictly; repeated keys are kept. Throws Error.
OJson parse_raw(std::string_view text);
// parse_raw followed by to_untyped.
Json parse_untyped(std::string_view text);
// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// The length of the valid UTF-8 sequence at `p` (of the `n` bytes there), 0 when it is not one.
std::size_t utf8_sequence_length(const unsigned char* p, std::size_t n);
// Appends the UTF-8 encoding of `code_point` (at most U+10FFFF, no surrogate: the caller's to check).
void append_utf8(std::string& out, std::uint32_t code_point);

// Raw tree to untyped value: last occurrence of a key wins, members ordered by key.
Json to_untyped(const OJson& raw);
OJson to_raw(const Json& v);

// Compact text (no white space between tokens).
std::string dump(const OJson& v);
std::string dump(const Json& v);
// Pretty text with two-space indentation, as the data files are written.
std::string dump_pretty(const OJson& v);
std::string dump_pretty(const Json& v);

// Describes a JSON value's type the way error texts name it ("a string", "null", ...).
std::string describe(const OJson& v);

// --- codecs -------------------------------------------------------------------------------------

template <class T, class Enable = void>
struct Codec;  // static OJson encode(const T&); static T decode(const OJson&);

template <class T>
OJson encode(const T& v) {
  return Codec<T>::encode(v);
}
template <class T>
T decode(const OJson& raw) {
  return Codec<T>::decode(raw);
}
template <class T>
std::string to_string(const T& v) {
  return dump(encode(v));
}
template <class T>
std::string to_pretty(const T& v) {
  return dump_pretty(encode(v));
}
template <class T>
T from_text(std::string_view text) {
  return decode<T>(parse_raw(text));
}

[[noreturn]] void invalid_type(const OJson& v, std::string_view expected);

template <>
struct Codec<std::string> {
  static OJson encode(const std::string& v) { return v; }
  static std::string decode(const OJson& v) {
    if (!v.is_string()) invalid_type(v, "a string");
    return v.get<std::string>();
  }
};

template <>
struct Codec<bool> {
  static OJson encode(bool v) { return v; }
  static bool decode(const OJson& v) {
    if (!v.is_boolean()) invalid_type(v, "a boolean");
    return v.get<bool>();
  }
};

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static OJson encode(I v) { return v; }
  static I decode(const OJson& v) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
        throw Error("invalid value: integer `" + std::to_string(u) + "`, expected " + range_text());
      return static_cast<I>(u);
    }
    if (v.is_number_integer()) {
      auto s = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<I>) {
        throw Error("invalid value: integer `" + std::to_string(s) + "`, expected " + range_text());
      } else {
        if (s < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
            s > static_cast<std::int64_t>(std::numeric_limits<I>::max()))
          throw Error("invalid value: integer `" + std::to_string(s) + "`, expected " + range_text());
        return static_cast<I>(s);
      }
    }
    invalid_type(v, range_text());
  }
  static std::string range_text() {
    if constexpr (std::is_unsigned_v<I>) return "u" + std::to_string(sizeof(I) * 8);
    return "i" + std::to_string(sizeof(I) * 8);
  }
};

template <class F>
struct Codec<F, std::enable_if_t<std::is_floating_point_v<F>>> {
  static OJson encode(F v) { return static_cast<double>(v); }
  static F decode(const OJson& v) {
    if (!v.is_number()) invalid_type(v, "f64");
    return static_cast<F>(v.get<double>());
  }
};

template <>
struct Codec<Json> {
  static OJson encode(const Json& v) { return to_raw(v); }
  static Json decode(const OJson& v) { return to_untyped(v); }
};

template <>
struct Codec<OJson> {
  static OJson encode(const OJson& v) { return v; }
  static OJson decode(const OJson& v) { return v; }
};

template <class T>
struct Codec<std::optional<T>> {
  static OJson encode(const std::optional<T>& v) { return v ? Codec<T>::encode(*v) : OJson(nullptr); }
  static std::optional<T> decode(const OJson& v) {
    if (v.is_null()) return std::nullopt;
    return Codec<T>::decode(v);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static OJson encode(const std::vector<T>& v) {
    OJson a = OJson::array();
    for (const auto& e : v) a.push_back(Codec<T>::encode(e));
    return a;
  }
  static std::vector<T> decode(const OJson& v) {
    if (!v.is_array()) invalid_type(v, "a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(Codec<T>::decode(e));
    return out;
  }
};

// Maps keyed by text: written in ascending key order, a repeated key is refused.
template <class T>
struct Codec<std::map<std::string, T>> {
  static OJson encode(const std::map<std::string, T>& m) {
    OJson o = OJson::object();
    for (const auto& [k, e] : m) o[k] = Codec<T>::encode(e);
    return o;
  }
  static std::map<std::string, T> decode(const OJson& v) {
    if (!v.is_object()) invalid_type(v, "a map");
    std::map<std::string, T> out;
    for (const auto& [k, e] : v.items()) {
      if (!out.emplace(k, Codec<T>::decode(e)).second) throw Error("duplicate key `" + k + "`");
    }
    return out;
  }
};

// --- records ------------------------------------------------------------------------------------

enum class Presence {
  Required,       // the key must be there (std::optional members: missing or null is absent)
  Default,        // a missing key takes the member's default; null is read like any other value
  DefaultOrNull,  // a missing key or null takes the member's default
  Lenient,        // a missing key, null or a value the member cannot take: the member's default
};

template <class C, class M>
struct Field {
  const char* name;
  M C::*member;
  Presence presence;
};

template <class C, class M>
constexpr Field<C, M> field(const char* name, M C::*member) {
  return {name, member, Presence::Required};
}
template <class C, class M>
constexpr Field<C, M> field_default(const char* name, M C::*member) {
  return {name, member, Presence::Default};
}
template <class C, class M>
constexpr Field<C, M> field_default_or_null(const char* name, M C::*member) {
  return {name, member, Presence::DefaultOrNull};
}
// A field whose value, when not of the member's type, is read as absent: the rest of the record
// still reads (a mark that an earlier or later build may write otherwise).
template <class C, class M>
constexpr Field<C, M> field_lenient(const char* name, M C::*member) {
  return {name, member, Presence::Lenient};
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Looks a key up in a record's object, refusing repeated keys. Members are few: a linear scan.
const OJson* find_member(const OJson& obj, std::string_view key);
void check_no_repeated_keys(const OJson& obj);

template <class C, class... Fs>
struct RecordCodec {
  static OJson encode(const C& v, const std::tuple<Fs...>& fields) {
    OJson o = OJson::object();
    std::apply([&](const auto&... f) { (encode_field(o, v, f), ...); }, fields);
    return o;
  }

  static C decode(const OJson& raw, const std::tuple<Fs...>& fields) {
    C out{};
    if (raw.is_object()) {
      check_no_repeated_keys(raw);
      std::apply([&](const auto&... f) { (decode_field(out, find_member(raw, f.name), f), ...); }, fields);
      return out;
    }
    if (raw.is_array()) {
      // The field values in field order; trailing fields that have a default may be left off.
      constexpr std::size_t n = sizeof...(Fs);
      std::size_t needed = 0, i = 0;
      std::apply([&](const auto&... f) { ((++i, needed = f.presence == Presence::Required ? i : needed), ...); },
                 fields);
      if (raw.size() > n || raw.size() < needed)
        throw Error("invalid length " + std::to_string(raw.size()) + ", expected " + std::to_string(n) + " elements");
      i = 0;
      std::apply([&](const auto&... f) { ((decode_field(out, i < raw.size() ? &raw[i] : nullptr, f), ++i), ...); },
                 fields);
      return out;
    }
    invalid_type(raw, "a record");
  }

 private:
  template <class F>
  static void encode_field(OJson& o, const C& v, const F& f) {
    const auto& m = v.*(f.member);
    using M = std::remove_cvref_t<decltype(m)>;
    if constexpr (is_optional<M>::value) {
      if (!m) return;
    }
    o[f.name] = Codec<M>::encode(m);
  }

  template <class F>
  static void decode_field(C& out, const OJson* member, const F& f) {
    auto& m = out.*(f.member);
    using M = std::remove_cvref_t<decltype(m)>;
    if (!member) {
      if (f.presence != Presence::Required) return;
      if constexpr (is_optional<M>::value) return;
      throw Error(std::string("missing field `") + f.name + "`");
    }
    if (member->is_null()) {
      if (f.presence == Presence::DefaultOrNull || f.presence == Presence::Lenient) return;
      if constexpr (is_optional<M>::value) return;
    }
    try {
      m = Codec<M>::decode(*member);
    } catch (const Error& e) {
      if (f.presence == Presence::Lenient) return;  // the member keeps its default
      throw Error(std::string(e.what()) + " at `" + f.name + "`");
    }
  }
};

// Encodes / decodes a record from a tuple of field descriptors (as returned by a codec's fields()).
// Hand-written codecs that add a rule of their own use these for the common part.
template <class C, class... Fs>
OJson encode_record(const C& v, const std::tuple<Fs...>& fields) {
  return RecordCodec<C, Fs...>::encode(v, fields);
}
template <class C, class... Fs>
C decode_record(const OJson& raw, const std::tuple<Fs...>& fields) {
  return RecordCodec<C, Fs...>::decode(raw, fields);
}

// --- enumerations -------------------------------------------------------------------------------

struct EnumNames {
  const char* const* names;
  std::size_t count;
};

// Reads an enumeration's index from its name or from {"Name": null}. Throws Error.
std::size_t decode_enum_index(const OJson& v, const EnumNames& names, std::string_view type_name);

}  // namespace sjson

// --- declaration macros -------------------------------------------------------------------------

#define SJSON_PP_EXPAND(x) x
#define SJSON_PP_GET(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, _17, _18, _19, _20, _21, \
                     _22, _23, _24, _25, _26, _27, _28, _29, _30, NAME, ...)                                         \
  NAME
#define SJSON_PP_F1(m, c, x) m(c, x)
#define SJSON_PP_F2(m, c, x, ...) m(c, x), SJSON_PP_EXPAND(SJSON_PP_F1(m, c, __VA_ARGS__))
#define SJSON_PP_F3(m, c, x, ...) m(c, x), SJSON_PP_EXPAND(SJSON_PP_F2(m, c, __VA_ARGS__))
#define SJSON_PP_F4(m, c, x, ...) m(c, x), SJSON_PP_EXPAND(SJSON_PP_F3(m, c, __VA_ARGS__))
#define SJSON_PP_F5(m, c, x, ...) m(c, x), SJSON_PP_EXPAND(SJSON_PP_F4(m, c, __VA_ARGS__))
#define SJSON_PP_F6(m, c, x, ...) m(c, x), SJSON_PP_EXPAND(SJSON_PP_F5(m, c, __VA_ARGS__))
#define SJSON_PP_F7(m, c, x, ...) m(c, x), SJSON_PP_EXPAND(SJSON_PP_F6(m, c, __VA_ARGS__))
#define SJSON_PP_F8(m, c, x, ...) m(c, x), SJSON_PP_EXPAND(SJSON_PP_F7(m, c, __VA_ARGS__))
#define SJSON_PP_F9(m, c, x, ...) m(c, x), SJSON_PP_EXPAND(SJSON_PP_F8(m, c, __VA_ARGS__))
#define SJSON_PP_F10(m, c, x, ...) m(c, x), SJSON_PP_EXPAND(SJSON_PP_F9(m, c, __VA_ARGS__))
#define SJSON_PP_F11(m, c, x, ...) m(c, x), SJSON_PP_EXPAND(SJSON_PP_F10(m, c, __VA_ARGS__))
#define SJSON_PP_F12(m, c, x, ...) m(c, x), SJSON_PP_EXPAND(SJSON_PP_F11(m, c, __VA_ARGS__))
#define SJSON_PP_F13(m, c, x, ...) m(c, x), SJSON_PP_EXPAND(SJSON_PP_F12(m, c, __VA_ARGS__))
#define SJSON_PP_F14(m, c, x, ...) m(c, x), SJSON_PP_EXPAND(SJSON_PP_F13(m, c, __VA_ARGS__))
#define SJSON_PP_F15(m, c, x, ...) m(c, x), SJSON_PP_EXPAND(SJSON_PP_F14(m, c, __VA_ARGS__))
#define SJSON_PP_F16(m, c, x, ...) m(c, x), SJSON_PP_EXPAND(SJSON_PP_F15(m, c, __VA_ARGS__))
#define SJSON_PP_F17(m, c, x, ...) m(c, x), SJSON_PP_EXPAND(SJSON_PP_F16(m, c, __VA_ARGS__))
#define SJSON_PP_F18(m, c, x, ...) m(c, x), SJSON_PP_EXPAND(SJSON_PP_F17(m, c, __VA_ARGS__))
#define SJSON_PP_F19(m, c, x, ...) m(c, x), SJSON_PP_EXPAND(SJSON_PP_F18(m, c, __VA_ARGS__))
#define SJSON_PP_F20(m, c, x, ...) m(c, x), SJSON_PP_EXPAND(SJSON_PP_F19(m, c, __VA_ARGS__))
#define SJSON_PP_F21(m, c, x, ...) m(c, x), SJSON_PP_EXPAND(SJSON_PP_F20(m, c, __VA_ARGS__))
#define SJSON_PP_F22(m, c, x, ...) m(c, x), SJSON_PP_EXPAND(SJSON_PP_F21(m, c, __VA_ARGS__))
#define SJSON_PP_F23(m, c, x, ...) m(c, x), SJSON_PP_EXPAND(SJSON_PP_F22(m, c, __VA_ARGS__))
#define SJSON_PP_F24(m, c, x, ...) m(c, x), SJSON_PP_EXPAND(SJSON_PP_F23(m, c, __VA_ARGS__))
#define SJSON_PP_F25(m, c, x, ...) m(c, x), SJSON_PP_EXPAND(SJSON_PP_F24(m, c, __VA_ARGS__))
#define SJSON_PP_F26(m, c, x, ...) m(c, x), SJSON_PP_EXPAND(SJSON_PP_F25(m, c, __VA_ARGS__))
#define SJSON_PP_F27(m, c, x, ...) m(c, x), SJSON_PP_EXPAND(SJSON_PP_F26(m, c, __VA_ARGS__))
#define SJSON_PP_F28(m, c, x, ...) m(c, x), SJSON_PP_EXPAND(SJSON_PP_F27(m, c, __VA_ARGS__))
#define SJSON_PP_F29(m, c, x, ...) m(c, x), SJSON_PP_EXPAND(SJSON_PP_F28(m, c, __VA_ARGS__))
#define SJSON_PP_F30(m, c, x, ...) m(c, x), SJSON_PP_EXPAND(SJSON_PP_F29(m, c, __VA_ARGS__))
#define SJSON_PP_FOR_EACH(m, c, ...)                                                                                  \
  SJSON_PP_EXPAND(SJSON_PP_GET(                                                                                       \
      __VA_ARGS__, SJSON_PP_F30, SJSON_PP_F29, SJSON_PP_F28, SJSON_PP_F27, SJSON_PP_F26, SJSON_PP_F25, SJSON_PP_F24,  \
      SJSON_PP_F23, SJSON_PP_F22, SJSON_PP_F21, SJSON_PP_F20, SJSON_PP_F19, SJSON_PP_F18, SJSON_PP_F17, SJSON_PP_F16, \
      SJSON_PP_F15, SJSON_PP_F14, SJSON_PP_F13, SJSON_PP_F12, SJSON_PP_F11, SJSON_PP_F10, SJSON_PP_F9, SJSON_PP_F8,   \
      SJSON_PP_F7, SJSON_PP_F6, SJSON_PP_F5, SJSON_PP_F4, SJSON_PP_F3, SJSON_PP_F2, SJSON_PP_F1)(m, c, __VA_ARGS__))
#define SJSON_PP_FIELD(C, x) ::sjson::field(#x, &C::x)
#define SJSON_PP_NAME(C, x) #x
#define SJSON_PP_QUAL(C, x) C::x

// Declares a record's fields (all required except std::optional ones) in writing order. These
// macros specialise sjson::Codec, so they stand at global namespace scope, after the type.
#define SJSON_RECORD(Type, ...) SJSON_RECORD_FIELDS(Type, SJSON_PP_FOR_EACH(SJSON_PP_FIELD, Type, __VA_ARGS__))

// Declares a record's fields from explicit descriptors: ::sjson::field("key", &T::m) or
// ::sjson::field_default("key", &T::m) for a field that defaults when missing.
#define SJSON_RECORD_FIELDS(Type, ...)                                                                    \
  template <>                                                                                             \
  struct sjson::Codec<Type> {                                                                             \
    static auto fields() { return std::make_tuple(__VA_ARGS__); }                                         \
    static ::sjson::OJson encode(const Type& v) { return ::sjson::encode_record(v, fields()); }           \
    static Type decode(const ::sjson::OJson& raw) { return ::sjson::decode_record<Type>(raw, fields()); } \
  };

// Declares an enumeration's names, in value order (values 0, 1, 2...).
#define SJSON_ENUM(Type, ...) SJSON_ENUM_NAMED(Type, #Type, __VA_ARGS__)

// The same, with the type name that refusals quote given as text (a type that moved keeps the
// name its refusals always gave).
#define SJSON_ENUM_NAMED(Type, TypeName, ...)                                                  \
  template <>                                                                                  \
  struct sjson::Codec<Type> {                                                                  \
    static const ::sjson::EnumNames& names() {                                                 \
      static const char* const list[] = {SJSON_PP_FOR_EACH(SJSON_PP_NAME, Type, __VA_ARGS__)}; \
      static const ::sjson::EnumNames n{list, sizeof(list) / sizeof(list[0])};                 \
      return n;                                                                                \
    }                                                                                          \
    static const char* name(Type v) {                                                          \
      auto i = static_cast<std::size_t>(v);                                                    \
      return i < names().count ? names().names[i] : "";                                        \
    }                                                                                          \
    static ::sjson::OJson encode(Type v) { return name(v); }                                   \
    static Type decode(const ::sjson::OJson& raw) {                                            \
      return static_cast<Type>(::sjson::decode_enum_index(raw, names(), TypeName));            \
    }                                                                                          \
    static std::optional<Type> from_name(std::string_view s) {                                 \
      for (std::size_t i = 0; i < names().count; ++i)                                          \
        if (s == names().names[i]) return static_cast<Type>(i);                                \
      return std::nullopt;                                                                     \
    }                                                                                          \
  };

namespace sjson {
// Name of an enumeration value declared with SJSON_ENUM.
template <class E>
const char* enum_name(E v) {
  return Codec<E>::name(v);
}
template <class E>
std::optional<E> enum_from_name(std::string_view s) {
  return Codec<E>::from_name(s);
}
}  // namespace sjson
