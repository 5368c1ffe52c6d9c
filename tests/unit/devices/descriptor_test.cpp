// Report descriptors: the top-level collections of a node, the input report ids each declares, and
// which reports one reader keeps.
#include <gtest/gtest.h>

#include "fixture.h"
#include "real_descriptors.h"
#include "service/devices/report_descriptor.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using service::device_listener::HidDescriptorInfo;
using service::device_listener::parse_report_descriptor;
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
      {"pushed too deep", {0xA4, 0xA4, 0xA4, 0xA4, 0xA4}},
  };
  for (const auto& [what, bytes] : cases) EXPECT_FALSE(parse_report_descriptor(bytes)) << what;
  EXPECT_TRUE(parse_report_descriptor(Bytes{0xA4, 0xA4, 0xA4, 0xA4, 0xB4, 0xB4, 0xB4, 0xB4}));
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

  // Everything but the mouse collection's: the consumer report, and ids no collection declares.
  auto all_but_mouse = ReportFilter::excluding_collection(receiver, 0x01, 2);
  EXPECT_FALSE(all_but_mouse.accepts(mouse_report));
  EXPECT_TRUE(all_but_mouse.accepts(consumer_report));
  EXPECT_TRUE(all_but_mouse.accepts(Bytes{0x09, 0x01}) && all_but_mouse.accepts(unnumbered));
  EXPECT_FALSE(all_but_mouse.accepts(Bytes{}));
  EXPECT_TRUE(ReportFilter::excluding_collection(receiver, 0x01, 6).accepts(mouse_report));  // no such collection

  // Two collections with the same usage: the reports of both.
  const auto twice = *parse_report_descriptor(Bytes{0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x03, 0x81, 0x00,
                                                    0xC0, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x04, 0x81, 0x00, 0xC0});
  auto both = ReportFilter::for_collection(twice, 0x0C, 1);
  EXPECT_TRUE(both.accepts(consumer_report) && both.accepts(Bytes{0x04, 0x01}));
  EXPECT_FALSE(both.accepts(Bytes{0x05, 0x01}));

  // No report ids: every report of the node, as ever; likewise an unknown descriptor.
  for (const auto& f : {ReportFilter::for_collection(plain, 0x01, 2), ReportFilter::for_collection(plain, 0x0C, 1),
                        ReportFilter::excluding_collection(plain, 0x01, 2), ReportFilter::all()}) {
    EXPECT_TRUE(f.takes_all());
    EXPECT_TRUE(f.accepts(unnumbered) && f.accepts(mouse_report) && f.accepts(Bytes{}));
  }
}

}  // namespace
