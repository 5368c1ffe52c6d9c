// Report descriptors: the top-level collections of a node, the input report ids each declares, and
// which reports one reader keeps.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "fixture.h"
#include "real_descriptors.h"
#include "service/devices/report_descriptor.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using service::device_listener::HidDescriptorInfo;
using service::device_listener::MouseLayout;
using service::device_listener::parse_report_descriptor;
using service::device_listener::ReportField;
using service::device_listener::ReportFilter;

struct Collection {
  std::uint16_t page;
  std::uint16_t usage;
  std::vector<int> ids;
  bool operator==(const Collection&) const = default;
};

std::vector<Collection> collections_of(const HidDescriptorInfo& d) {
  std::vector<Collection> out;
  for (const auto& c : d.collections) {
    Collection x{c.usage_page, c.usage, {}};
    for (int id = 0; id < 256; ++id)
      if (c.input_report_ids.test(static_cast<std::size_t>(id))) x.ids.push_back(id);
    out.push_back(x);
  }
  return out;
}

// A plain mouse: one collection, no report ids.
const Bytes kPlainMouse = {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00, 0x05, 0x09, 0x19, 0x01,
                           0x29, 0x03, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x05, 0x81, 0x01,
                           0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x95, 0x02, 0x75, 0x08, 0x81, 0x06, 0xC0, 0xC0};

TEST(ReportDescriptor, CollectionsAndTheirInputReportIds) {
  struct Case {
    const char* what;
    Bytes bytes;
    bool numbered;
    std::vector<Collection> collections;
  };
  const std::vector<Case> cases = {
      {"receiver: mouse and consumer control", devtest::receiver_descriptor(), true, {{1, 2, {2}}, {0x0C, 1, {3}}}},
      {"plain mouse", kPlainMouse, false, {{1, 2, {0}}}},
      {"empty", {}, false, {}},
      // Report ID is global: the second collection's input still carries id 5.
      {"id carried into the next collection",
       {0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x05, 0x81, 0x00, 0xC0, 0x09, 0x02, 0xA1, 0x01, 0x81, 0x00, 0xC0},
       true,
       {{0x0C, 1, {5}}, {0x0C, 2, {5}}}},
      // Push and Pop bring back the id and the page; output and feature items declare no input.
      {"push and pop",
       {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x85, 0x01, 0xA4, 0x85, 0x04, 0x05, 0x0C, 0x81, 0x00,
        0xB4, 0x81, 0x00, 0x85, 0x07, 0x91, 0x00, 0xB1, 0x00, 0xC0, 0x09, 0x80, 0xA1, 0x01, 0xC0},
       true,
       {{1, 6, {1, 4}}, {1, 0x80, {}}}},
      // A four-byte usage names its own page; a long item is skipped whole.
      {"extended usage and a long item",
       {0x05, 0x01, 0x0B, 0x01, 0x00, 0x0C, 0x00, 0xFE, 0x02, 0x10, 0xA1, 0x01, 0xA1, 0x01, 0x85, 0x09, 0x81, 0x00,
        0xC0},
       true,
       {{0x0C, 1, {9}}}},
      // A two-byte usage takes the page in effect.
      {"two-byte usage", {0x05, 0x0C, 0x0A, 0x38, 0x02, 0xA1, 0x01, 0xC0}, false, {{0x0C, 0x0238, {}}}},
      // Inputs in a nested collection belong to its top-level collection; a usage lasts until the
      // next main item, so a collection without one has usage 0.
      {"nested and no usage",
       {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0xC0, 0xA1, 0x01, 0xA1, 0x02, 0x85, 0x10, 0x81, 0x02, 0xC0, 0xC0},
       true,
       {{0xFF00, 1, {}}, {0xFF00, 0, {0x10}}}},
      // The kernel numbers input, output and feature reports each on its own: ids on feature and
      // output items leave the input reports without one.
      {"ids on feature and output items only",
       {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x81, 0x02, 0x85, 0x12, 0xB1, 0x02, 0x85, 0x13, 0x91, 0x02, 0xC0},
       false,
       {{1, 2, {0}}}},
      // An Input item outside every collection belongs to none, yet numbers the node's input.
      {"input between collections",
       {0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x03, 0x81, 0x00, 0xC0, 0x85,
        0x05, 0x81, 0x00, 0x09, 0x02, 0xA1, 0x01, 0x85, 0x06, 0x81, 0x00, 0xC0},
       true,
       {{0x0C, 1, {3}}, {0x0C, 2, {6}}}},
      {"input before any collection", {0x85, 0x05, 0x81, 0x00, 0x09, 0x01, 0xA1, 0x01, 0xC0}, true, {{0, 1, {}}}},
      {"input and no collection", {0x85, 0x05, 0x81, 0x00}, true, {}},
      // Real devices (sources in real_descriptors.h), as the kernel's HID core reads them.
      {"laptop keyboard (ITE)",
       devtest::real::ite_keyboard(),
       true,
       {{0xFF85, 0x95, {}}, {1, 6, {1}}, {0x0C, 1, {2}}, {1, 0x0C, {3}}, {0x88, 1, {4}}, {1, 0x80, {5}}}},
      {"receiver's paired-device node",
       devtest::real::receiver_paired_node(),
       true,
       {{1, 6, {1}}, {1, 2, {2}}, {0x0C, 1, {3}}, {1, 0x80, {4}}, {0xFFBC, 0x88, {8}}}},
      {"wireless mouse dongle", devtest::real::wireless_mouse_dongle(), true, {{1, 2, {1, 2}}, {0x0C, 1, {3}}}},
      {"boot mouse", devtest::real::boot_mouse(), false, {{1, 2, {0}}}},
      {"tilt-wheel mouse", devtest::real::tilt_wheel_mouse(), true, {{0x0C, 1, {0x13}}, {1, 2, {0x11}}}},
      {"mouse with a numbered feature report", devtest::real::mouse_with_numbered_feature(), false, {{1, 2, {0}}}},
      {"keyboard firmware's shared interface",
       devtest::real::qmk_shared_interface(),
       true,
       {{1, 2, {2}}, {1, 4, {7}}, {0x0D, 1, {8}}, {1, 0x80, {3}}, {0x0C, 1, {4}}, {0x0C, 1, {5}}}},
      {"high-resolution wheel mouse", devtest::real::high_resolution_wheel_mouse(), true, {{1, 2, {0x1A}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = parse_report_descriptor(c.bytes);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->numbered, c.numbered);
    EXPECT_EQ(collections_of(*d), c.collections);
  }
}

TEST(ReportDescriptor, MalformedDescriptorsAreRefused) {
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"item cut short", {0x05, 0x01, 0x09}},
      {"four-byte item cut short", {0x0B, 0x01, 0x00, 0x0C}},
      {"long item one byte short", {0xFE, 0x02, 0x10, 0x00}},
      {"long item header cut short", {0xFE, 0x01}},
      {"end without collection", {0x09, 0x01, 0xC0}},
      {"collection left open", {0x09, 0x01, 0xA1, 0x01, 0xA1, 0x00, 0xC0}},
      {"pop without push", {0xB4}},
      {"report id zero", {0x85, 0x00}},
      {"report id above 255", {0x86, 0x00, 0x01}},
      {"report size above 256 bits", {0x76, 0x01, 0x01}},
      {"report count above 12288", {0x96, 0x01, 0x30}},
      {"pushed too deep", {0xA4, 0xA4, 0xA4, 0xA4, 0xA4}},
  };
  for (const auto& [what, bytes] : cases) EXPECT_FALSE(parse_report_descriptor(bytes)) << what;
  EXPECT_TRUE(parse_report_descriptor(Bytes{0xA4, 0xA4, 0xA4, 0xA4, 0xB4, 0xB4, 0xB4, 0xB4}));
  EXPECT_TRUE(parse_report_descriptor(Bytes{0x76, 0x00, 0x01, 0x96, 0x00, 0x30}));  // 256 bits, 12288 fields
}

TEST(ReportDescriptor, FilterKeepsTheReportsOfItsOwnCollection) {
  const auto receiver = *parse_report_descriptor(devtest::receiver_descriptor());
  const auto plain = *parse_report_descriptor(kPlainMouse);
  const Bytes mouse_report = {0x02, 0x01, 0x00, 0x00, 0x00};
  const Bytes consumer_report = {0x03, 0xE9, 0x00};
  const Bytes unnumbered = {0x00, 0x05, 0x00};

  auto mouse = ReportFilter::for_collection(receiver, 0x01, 2);
  auto consumer = ReportFilter::for_collection(receiver, 0x0C, 1);
  auto keyboard = ReportFilter::for_collection(receiver, 0x01, 6);  // no such collection: nothing
  EXPECT_TRUE(mouse.accepts(mouse_report));
  EXPECT_FALSE(mouse.accepts(consumer_report));
  EXPECT_TRUE(consumer.accepts(consumer_report));
  EXPECT_FALSE(consumer.accepts(mouse_report));
  EXPECT_FALSE(consumer.accepts(unnumbered));
  EXPECT_FALSE(consumer.accepts(Bytes{}));
  EXPECT_FALSE(keyboard.accepts(mouse_report) || keyboard.accepts(consumer_report));

  // The keys: the consumer report; neither the mouse's nor an id no collection declares.
  auto keys = ReportFilter::for_keys(receiver);
  EXPECT_TRUE(keys.accepts(consumer_report));
  EXPECT_FALSE(keys.accepts(mouse_report) || keys.accepts(Bytes{0x09, 0x01}) || keys.accepts(unnumbered));
  EXPECT_FALSE(keys.accepts(Bytes{}));

  // Two collections with the same usage: the reports of both.
  const auto twice = *parse_report_descriptor(Bytes{0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x03, 0x81, 0x00,
                                                    0xC0, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x04, 0x81, 0x00, 0xC0});
  auto both = ReportFilter::for_collection(twice, 0x0C, 1);
  EXPECT_TRUE(both.accepts(consumer_report) && both.accepts(Bytes{0x04, 0x01}));
  EXPECT_FALSE(both.accepts(Bytes{0x05, 0x01}));

  // No report ids: every report of the node is its one report, whatever its first byte; a mouse's
  // is no key. Without a descriptor, no report.
  auto plain_mouse = ReportFilter::for_collection(plain, 0x01, 2);
  EXPECT_TRUE(plain_mouse.accepts(unnumbered) && plain_mouse.accepts(mouse_report) && plain_mouse.accepts(Bytes{0x03}));
  EXPECT_FALSE(plain_mouse.accepts(Bytes{}));
  for (const auto& f : {ReportFilter::for_collection(plain, 0x0C, 1), ReportFilter::for_keys(plain), ReportFilter()})
    EXPECT_FALSE(f.accepts(unnumbered) || f.accepts(mouse_report));
  const Bytes plain_consumer_bytes = {0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x10, 0x95, 0x01, 0x81, 0x00, 0xC0};
  const auto plain_consumer = *parse_report_descriptor(plain_consumer_bytes);
  EXPECT_TRUE(ReportFilter::for_keys(plain_consumer).accepts(unnumbered));
  // A mouse and a consumer collection without report ids share report 0: it is the mouse reader's
  // alone, never a key as well.
  Bytes both_bytes = kPlainMouse;
  both_bytes.insert(both_bytes.end(), plain_consumer_bytes.begin(), plain_consumer_bytes.end());
  const auto mouse_and_consumer = *parse_report_descriptor(both_bytes);
  ASSERT_TRUE(mouse_and_consumer.key_report_ids.test(0));
  EXPECT_TRUE(ReportFilter::for_collection(mouse_and_consumer, 0x01, 2).accepts(unnumbered));
  EXPECT_FALSE(ReportFilter::for_keys(mouse_and_consumer).accepts(unnumbered));
}

// A report reaches the bindings when it carries a key the system does not already deliver: a data
// field in a collection other than a keyboard, keypad, mouse, pointer or digitizer, on a page that
// tells more than the device's state.
TEST(ReportDescriptor, KeyReportsAreThoseTheSystemDoesNotDeliver) {
  // A collection of `page`/`usage` holding one Input item (`flags`) with usage `item` (two bytes on
  // page `item_page`, or four naming their own page when `own` is set) on report 1.
  const auto one = [](std::uint16_t page, std::uint16_t usage, std::uint16_t item_page, std::uint32_t item,
                      std::uint8_t flags = 0x02, bool own = false) {
    Bytes b = {0x06,
               static_cast<std::uint8_t>(page),
               static_cast<std::uint8_t>(page >> 8),
               0x0A,
               static_cast<std::uint8_t>(usage),
               static_cast<std::uint8_t>(usage >> 8),
               0xA1,
               0x01,
               0x85,
               0x01,
               0x06,
               static_cast<std::uint8_t>(item_page),
               static_cast<std::uint8_t>(item_page >> 8),
               0x75,
               0x08,
               0x95,
               0x01};
    if (own)
      b.insert(b.end(), {0x0B, static_cast<std::uint8_t>(item), static_cast<std::uint8_t>(item >> 8),
                         static_cast<std::uint8_t>(item >> 16), static_cast<std::uint8_t>(item >> 24)});
    else
      b.insert(b.end(), {0x0A, static_cast<std::uint8_t>(item), static_cast<std::uint8_t>(item >> 8)});
    b.insert(b.end(), {0x81, flags, 0xC0});
    return b;
  };
  struct Case {
    const char* what;
    Bytes bytes;
    std::vector<int> keys;
  };
  const std::vector<Case> cases = {
      {"keyboard", one(0x01, 6, 0x07, 0x04), {}},
      {"keypad", one(0x01, 7, 0x07, 0x59), {}},
      {"mouse", one(0x01, 2, 0x09, 1), {}},
      {"pointer", one(0x01, 1, 0x01, 0x30), {}},
      {"touchpad", one(0x0D, 5, 0x0D, 0x42), {}},
      {"touch screen", one(0x0D, 4, 0x0D, 0x42), {}},
      {"joystick", one(0x01, 4, 0x01, 0x30), {}},
      {"game pad", one(0x01, 5, 0x09, 1), {}},
      {"multi-axis controller", one(0x01, 8, 0x01, 0x30), {}},
      {"tablet PC system controls", one(0x01, 9, 0x01, 0x30), {1}},
      {"a Generic Desktop collection of no usage", one(0x01, 0, 0xFF00, 1), {1}},
      {"consumer control", one(0x0C, 1, 0x0C, 0xE9), {1}},
      {"system control", one(0x01, 0x80, 0x01, 0x82), {1}},
      {"wireless radio", one(0x01, 0x0C, 0x01, 0xC6), {1}},
      {"vendor page", one(0xFF00, 1, 0xFF00, 1), {1}},
      {"a reserved page a maker uses for its hot keys", one(0x88, 1, 0x88, 1), {1}},
      {"battery strength", one(0x0C, 1, 0x06, 0x20), {}},
      {"power", one(0x0C, 1, 0x84, 0x30), {}},
      {"battery system", one(0x0C, 1, 0x85, 0x66), {}},
      {"battery strength named by a four-byte usage", one(0x0C, 1, 0x0C, 0x00060020, 0x02, true), {}},
      {"a consumer key named by a four-byte usage", one(0x0C, 1, 0x06, 0x000C00E9, 0x02, true), {1}},
      {"padding only", one(0x0C, 1, 0x0C, 0xE9, 0x01), {}},
      {"no usage: the page in effect",
       {0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x01, 0x75, 0x10, 0x95, 0x01, 0x81, 0x00, 0xC0},
       {1}},
      {"no usage on the battery page",
       {0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x01, 0x05, 0x06, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0xC0},
       {}},
      {"a battery range whose four-byte minimum names the page",
       {0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x01, 0x1B, 0x20, 0x00,
        0x06, 0x00, 0x29, 0x21, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0xC0},
       {}},
      {"array", one(0x0C, 1, 0x0C, 0xE9, 0x00), {1}},
      // Real devices (sources in real_descriptors.h).
      {"laptop keyboard (ITE)", devtest::real::ite_keyboard(), {2, 3, 4, 5}},
      {"receiver's paired-device node", devtest::real::receiver_paired_node(), {3, 4, 8}},
      {"keyboard with an Fn key", devtest::real::fn_keyboard(), {0x11, 0x12, 0x13}},
      {"wireless mouse dongle", devtest::real::wireless_mouse_dongle(), {3}},
      {"tilt-wheel mouse", devtest::real::tilt_wheel_mouse(), {0x13}},
      {"keyboard firmware's shared interface: system, consumer and programmable buttons",
       devtest::real::qmk_shared_interface(),
       {3, 4, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = parse_report_descriptor(c.bytes);
    ASSERT_TRUE(d);
    std::vector<int> keys;
    for (int id = 0; id < 256; ++id)
      if (d->key_report_ids.test(static_cast<std::size_t>(id))) keys.push_back(id);
    EXPECT_EQ(keys, c.keys);
  }
}

// "name@offset/size", "s" when signed, then ":counts" for a notch of more than one count.
std::string field_text(const char* name, const ReportField& f, int counts_per_notch = 1) {
  if (f.bit_size == 0) return "";
  return std::string(" ") + name + "@" + std::to_string(f.bit_offset) + "/" + std::to_string(f.bit_size) +
         (f.is_signed ? "s" : "") + (counts_per_notch == 1 ? "" : ":" + std::to_string(counts_per_notch));
}

std::string layout_text(const MouseLayout& l) {
  std::string out;
  for (std::size_t b = 0; b < l.buttons.size(); ++b)
    out += field_text(("b" + std::to_string(b + 1)).c_str(), l.buttons[b]);
  return out + field_text("x", l.x) + field_text("y", l.y) + field_text("wheel", l.wheel, l.wheel_counts_per_notch) +
         field_text("pan", l.pan, l.pan_counts_per_notch);
}

// Where each mouse report of a node holds its buttons, movement and wheels, after its id.
TEST(ReportDescriptor, MouseFieldsAreLaidOutPerReport) {
  // Two button fields for Buttons 1 to 3 (Button 3 has none), two for Button 4 (the second, past
  // the usages listed, is Button 5), padding, an unsigned X, a 16-bit wheel, a second X (the first counts), a
  // button array (no value per button), a vendor usage numbered as AC Pan (no pan), then a pan in the
  // last byte the reader reads and a Y past it.
  const Bytes mixed = {
      0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x85, 0x07,                                                  //
      0x05, 0x09, 0x19, 0x01, 0x29, 0x03, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x02, 0x81, 0x02,  // b1, b2
      0x09, 0x04, 0x81, 0x02, 0x95, 0x04, 0x81, 0x01,                                                  // b4, padding
      0x05, 0x01, 0x09, 0x30, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02,                                      // x
      0x09, 0x38, 0x15, 0x81, 0x75, 0x10, 0x81, 0x06,                                                  // wheel
      0x09, 0x30, 0x75, 0x08, 0x81, 0x06,                                                              // x again
      0x05, 0x09, 0x09, 0x05, 0x81, 0x00,                                                              // array
      0x06, 0x00, 0xFF, 0x0A, 0x38, 0x02, 0x81, 0x06,        // a vendor usage with AC Pan's number
      0x95, 0x37, 0x81, 0x01,                                // to bit 496
      0x05, 0x0C, 0x0A, 0x38, 0x02, 0x95, 0x01, 0x81, 0x06,  // pan
      0x05, 0x01, 0x09, 0x31, 0x81, 0x06, 0xC0,              // y
  };
  struct Case {
    const char* what;
    Bytes bytes;
    std::map<int, std::string> layouts;
  };
  const std::vector<Case> cases = {
      {"wireless mouse dongle",
       devtest::real::wireless_mouse_dongle(),
       {{1, " b1@0/1 b2@1/1 b3@2/1 b4@3/1 b5@4/1 wheel@8/8s pan@16/8s"}, {2, " x@0/12s y@12/12s"}}},
      {"receiver's paired-device node",
       devtest::real::receiver_paired_node(),
       {{2, " b1@0/1 b2@1/1 b3@2/1 b4@3/1 b5@4/1 b6@5/1 b7@6/1 b8@7/1 x@16/12s y@28/12s wheel@40/8s pan@48/8s"}}},
      // The multiplier (physical maximum 4) shares a logical collection with the wheel, not the pan.
      {"tilt-wheel mouse",
       devtest::real::tilt_wheel_mouse(),
       {{0x11, " b1@0/1 b2@1/1 b3@2/1 b5@4/1 x@8/8s y@16/8s wheel@24/8s:4 pan@32/8s"}}},
      {"high-resolution wheel mouse",
       devtest::real::high_resolution_wheel_mouse(),
       {{0x1A, " b1@0/1 b2@1/1 b3@2/1 b4@3/1 b5@4/1 x@8/16s y@24/16s wheel@40/16s:12 pan@56/16s:12"}}},
      // Its multiplier's logical collection holds no control: the wheel is not in it.
      {"mouse with a numbered feature report",
       devtest::real::mouse_with_numbered_feature(),
       {{0, " b1@0/1 b2@1/1 b3@2/1 x@8/8s y@16/8s wheel@24/8s"}}},
      // Five bits for Buttons 1 to 3: the last two are Buttons 4 and 5.
      {"mouse listing three of its five buttons",
       devtest::real::mouse_listing_three_of_five_buttons(),
       {{1, " b1@0/1 b2@1/1 b3@2/1 b4@3/1 b5@4/1 x@8/16s y@24/16s wheel@40/8s pan@48/8s"}}},
      {"gaming mouse without report ids",
       devtest::real::gaming_mouse(),
       {{0, " b1@0/1 b2@1/1 b3@2/1 b4@3/1 b5@4/1 x@32/16s y@48/16s wheel@24/8s"}}},
      {"receiver's 16-button mouse without report ids",
       devtest::real::receiver_16_button_mouse(),
       {{0, " b1@0/1 b2@1/1 b3@2/1 b4@3/1 b5@4/1 b6@5/1 b7@6/1 b8@7/1 x@16/12s y@28/12s wheel@40/8s pan@48/8s"}}},
      {"buttons by range and repeat, padding, unsigned X, a second X, array, the last byte and past it",
       mixed,
       {{7, " b1@0/1 b2@1/1 b4@2/1 b5@3/1 x@8/8 wheel@16/16s pan@496/8s"}}},
      {"boot mouse", devtest::real::boot_mouse(), {{0, " b1@0/1 b2@1/1 b3@2/1 x@8/8s y@16/8s"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = parse_report_descriptor(c.bytes);
    ASSERT_TRUE(d);
    std::map<int, std::string> layouts;
    for (const auto& [id, layout] : d->mouse_layouts) layouts[id] = layout_text(layout);
    EXPECT_EQ(layouts, c.layouts);
  }
}

// A wheel's notch is as many counts as the Resolution Multiplier of its logical collection (of its
// top-level collection when no logical one holds the multiplier) makes once set to its maximum.
TEST(ReportDescriptor, AWheelsNotchIsTheCountsOfItsResolutionMultiplier) {
  // A multiplier feature with these logical and physical bounds (16-bit physical maximum).
  const auto multiplier = [](std::uint8_t lmin, std::uint8_t lmax, std::uint8_t pmin, std::uint16_t pmax) {
    return Bytes{0x09,
                 0x48,
                 0x15,
                 lmin,
                 0x25,
                 lmax,
                 0x35,
                 pmin,
                 0x46,
                 static_cast<std::uint8_t>(pmax),
                 static_cast<std::uint8_t>(pmax >> 8),
                 0x75,
                 0x02,
                 0x95,
                 0x01,
                 0xB1,
                 0x02,
                 0x35,
                 0x00,
                 0x45,
                 0x00};
  };
  const Bytes wheel = {0x09, 0x38, 0x15, 0x81, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x01, 0x81, 0x06};
  const Bytes logical = {0xA1, 0x02}, physical = {0xA1, 0x00}, end = {0xC0};
  const auto mouse = [](std::vector<Bytes> parts) {
    Bytes b = {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x85, 0x01};
    for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
    b.push_back(0xC0);
    return b;
  };
  struct Case {
    const char* what;
    Bytes bytes;
    int counts;
  };
  const std::vector<Case> cases = {
      {"in the application collection, the wheel nested deeper", mouse({multiplier(0, 1, 1, 8), physical, wheel, end}),
       8},
      {"after the wheel", mouse({wheel, multiplier(0, 1, 1, 6)}), 6},
      {"in the wheel's logical collection, the wheel nested deeper",
       mouse({logical, multiplier(0, 1, 1, 8), physical, wheel, end, end}), 8},
      {"in a physical collection, the wheel beside it", mouse({physical, multiplier(0, 1, 1, 8), end, wheel}), 8},
      {"in a logical collection beside the wheel's", mouse({logical, multiplier(0, 1, 1, 8), end, wheel}), 1},
      {"the last of two", mouse({multiplier(0, 1, 1, 8), multiplier(0, 1, 1, 3), wheel}), 3},
      {"the outer one before an inner one",
       mouse({multiplier(0, 1, 1, 8), logical, multiplier(0, 1, 1, 3), wheel, end}), 3},
      {"an inner one before the outer one",
       mouse({logical, multiplier(0, 1, 1, 3), wheel, end, multiplier(0, 1, 1, 8)}), 8},
      {"no physical maximum", mouse({multiplier(0, 1, 0, 0), wheel}), 1},
      {"one logical value", mouse({multiplier(1, 1, 1, 8), wheel}), 1},
      {"the most the kernel takes", mouse({multiplier(0, 1, 1, 255), wheel}), 255},
      {"above what the kernel takes", mouse({multiplier(0, 1, 1, 256), wheel}), 1},
      {"a usage range holding it",
       mouse({{0x19, 0x47, 0x29, 0x48, 0x15, 0x00, 0x25, 0x01, 0x35, 0x01, 0x45, 0x05, 0x75, 0x02, 0x95, 0x02, 0xB1,
               0x02},
              wheel}),
       5},
      // A maximum's byte reads unsigned above a minimum of zero: 0xC8 is 200.
      {"a one-byte physical maximum above 127",
       mouse({{0x09, 0x48, 0x15, 0x00, 0x25, 0x01, 0x35, 0x00, 0x45, 0xC8, 0x75, 0x02, 0x95, 0x01, 0xB1, 0x02}, wheel}),
       200},
      {"the usage on another page", mouse({{0x05, 0x0C}, multiplier(0, 1, 1, 8), {0x05, 0x01}, wheel}), 1},
      {"no field",
       mouse({{0x09, 0x48, 0x15, 0x00, 0x25, 0x01, 0x35, 0x01, 0x45, 0x08, 0x75, 0x02, 0x95, 0x00, 0xB1, 0x02}, wheel}),
       1},
      {"an input, not a feature",
       mouse({{0x09, 0x48, 0x15, 0x00, 0x25, 0x01, 0x35, 0x01, 0x45, 0x08,
               0x75, 0x02, 0x95, 0x01, 0x81, 0x02, 0x75, 0x06, 0x81, 0x01},
              wheel}),
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = parse_report_descriptor(c.bytes);
    ASSERT_TRUE(d && d->mouse_layouts.count(1));
    const auto& layout = d->mouse_layouts.at(1);
    ASSERT_NE(layout.wheel.bit_size, 0);
    EXPECT_EQ(layout.wheel_counts_per_notch, c.counts);
    EXPECT_EQ(layout.pan_counts_per_notch, 1);
  }
}

}  // namespace
