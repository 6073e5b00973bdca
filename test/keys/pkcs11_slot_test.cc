/*
 * Checks how GetSlotID picks a PKCS#11 slot by partition label and optional serial number, with an
 * in-memory lister standing in for the module. A table-driven test loads each row's slots into the
 * fake, runs the lookup, compares the chosen id or the exact error text, and then checks what the
 * same call logged. A second test makes the lister's two calls fail in turn and checks the prefix
 * on each message.
 */
#include "keys/pkcs11_slot.h"

#include <gtest/gtest.h>

#include "keys/pkcs11_error.h"
#include "testing/log_capture.h"

namespace morwick::keys {
namespace {

struct FakeSlot {
  CK_SLOT_ID id;
  std::string label;
  std::string serial;
};

// Answers from its public fields, so a test can change the outcome between calls. A code other
// than CKR_OK makes the matching method fail before it looks at the slots.
class FakeLister final : public SlotLister {
 public:
  std::vector<FakeSlot> slots;
  CK_RV list_rv = CKR_OK;
  CK_RV info_rv = CKR_OK;

  base::Result<std::vector<CK_SLOT_ID>> GetSlotList() override {
    if (list_rv != CKR_OK) return std::unexpected(NewPKCS11Error(list_rv));
    std::vector<CK_SLOT_ID> ids;
    for (const auto& s : slots) ids.push_back(s.id);
    return ids;
  }
  base::Result<TokenInfo> GetTokenInfo(CK_SLOT_ID id) override {
    if (info_rv != CKR_OK) return std::unexpected(NewPKCS11Error(info_rv));
    // The first entry with the id wins, so ids within one table row must be distinct.
    for (const auto& s : slots) {
      if (s.id == id) return TokenInfo{s.label, s.serial};
    }
    return std::unexpected(NewPKCS11Error(CKR_SLOT_ID_INVALID));
  }
};

TEST(GetSlotIDTest, ChoosesByLabelAndSerial) {
  struct Case {
    std::string name;
    std::vector<FakeSlot> slots;
    std::string label;
    std::string serial;
    // Compared only when error is empty; the 0 in failing rows is a filler.
    CK_SLOT_ID want = 0;
    std::string error;
  };
  const Case cases[] = {
      {"single match without serial", {{1, "p0", "9"}, {7, "p1", "123"}}, "p1", "", 7, ""},
      {"single match with its serial", {{7, "p1", "123"}}, "p1", "123", 7, ""},
      {"labels compare exactly",
       {{1, "P1", "1"}, {2, "p1 x", "2"}},
       "p1",
       "",
       0,
       "failed to find slot for partition label 'p1'"},
      {"no slots", {}, "p1", "", 0, "failed to find slot for partition label 'p1'"},
      {"single match with another serial",
       {{7, "p1", "123"}},
       "p1",
       "456",
       0,
       "found one slot with partition serial number '123', which does not match the specified "
       "serial number '456'"},
      {"two matches without serial",
       {{1, "p1", "1"}, {2, "p1", "2"}},
       "p1",
       "",
       0,
       "more than one slot available for partition label 'p1', but no partition serial number "
       "specified"},
      {"two matches, serial picks",
       {{1, "p1", "1"}, {2, "p1", "2"}, {3, "p1", "2"}},
       "p1",
       "2",
       2,
       ""},
      {"two matches, serial matches none",
       {{1, "p1", "1"}, {2, "p1", "2"}},
       "p1",
       "3",
       0,
       "failed to find slot with partition label 'p1' and partition serial number '3'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new lister and log capture for each row keep the log count below from including earlier
    // rows.
    FakeLister lister;
    lister.slots = c.slots;
    auto [logger, capture] = morwick::testing::CapturingLogger();
    auto slot = GetSlotID(lister, c.label, c.serial, logger);
    if (c.error.empty()) {
      ASSERT_TRUE(slot.has_value()) << slot.error().message();
      EXPECT_EQ(*slot, c.want);
    } else {
      ASSERT_FALSE(slot.has_value());
      EXPECT_EQ(slot.error().message(), c.error);
    }
    // One line is expected per slot, in list order, even when the lookup fails. In "two matches,
    // serial picks", slots 2 and 3 both fit and 2 is returned, yet three lines must appear, so the
    // lookup may not stop at its first match.
    auto found = capture->Find("found initialized slot");
    ASSERT_EQ(found.size(), c.slots.size());
    for (size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].values["partitionLabel"], c.slots[i].label);
      EXPECT_EQ(found[i].values["partitionSerialNumber"], c.slots[i].serial);
    }
  }
}

TEST(GetSlotIDTest, ModuleErrorsAreWrapped) {
  FakeLister lister;
  lister.slots = {{1, "p1", "1"}};
  // The slot list holds a match for "p1", so the lookup can fail only because of the code set
  // here.
  lister.list_rv = CKR_DEVICE_ERROR;
  auto slot = GetSlotID(lister, "p1", "", log::Logger());
  ASSERT_FALSE(slot.has_value());
  EXPECT_EQ(slot.error().message(), "failed to get slots list: pkcs11: 0x30: CKR_DEVICE_ERROR");
  EXPECT_EQ(slot.error().As<PKCS11Error>()->rv, CKR_DEVICE_ERROR);

  // Listing has to work again, or the lookup would end before it asks for token info.
  lister.list_rv = CKR_OK;
  lister.info_rv = CKR_TOKEN_NOT_PRESENT;
  slot = GetSlotID(lister, "p1", "", log::Logger());
  ASSERT_FALSE(slot.has_value());
  EXPECT_EQ(slot.error().message(), "failed to get slot info: pkcs11: 0xE0: CKR_TOKEN_NOT_PRESENT");
}

}  // namespace
}  // namespace morwick::keys
