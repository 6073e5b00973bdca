/*
 * Finds the one slot on a PKCS#11 module whose token carries the configured label and, where
 * needed, serial number. ModuleSlotLister turns the module's C calls into Results, while GetSlotID
 * works on the SlotLister interface alone. It reads the info of the listed tokens first and picks
 * only afterwards, because whether a serial number is required depends on how many labels match.
 */
#include "keys/pkcs11_slot.h"

#include <string_view>

#include "base/format.h"
#include "keys/pkcs11_error.h"

namespace morwick::keys {
namespace {

// A blank-padded PKCS#11 text field without its padding (and any NUL padding).
std::string TrimPadding(const unsigned char* field, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(field), size);
  // The explicit length 2 keeps the NUL in the set of padding characters; without it the view
  // would end at the NUL and hold the blank alone. Blanks inside the text stay: "my key  " becomes
  // "my key".
  size_t end = text.find_last_not_of(std::string_view(" \0", 2));
  return std::string(end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1));
}

}  // namespace

base::Result<std::vector<CK_SLOT_ID>> ModuleSlotLister::GetSlotList() {
  // The slot count may change between the two calls; ask again until it fits.
  while (true) {
    CK_ULONG count = 0;
    if (CK_RV rv = functions_->C_GetSlotList(CK_TRUE, nullptr, &count); rv != CKR_OK) {
      return std::unexpected(NewPKCS11Error(rv));
    }
    std::vector<CK_SLOT_ID> slots(count);
    CK_RV rv = functions_->C_GetSlotList(CK_TRUE, slots.data(), &count);
    if (rv == CKR_BUFFER_TOO_SMALL) continue;
    if (rv != CKR_OK) return std::unexpected(NewPKCS11Error(rv));
    // The second call stores the number of slots it wrote, which is lower than the first count
    // when a token went away in between; without the shrink the tail would hold zeros that read as
    // slot IDs.
    slots.resize(count);
    return slots;
  }
}

base::Result<TokenInfo> ModuleSlotLister::GetTokenInfo(CK_SLOT_ID slot) {
  CK_TOKEN_INFO info{};
  if (CK_RV rv = functions_->C_GetTokenInfo(slot, &info); rv != CKR_OK) {
    return std::unexpected(NewPKCS11Error(rv));
  }
  return TokenInfo{TrimPadding(info.label, sizeof info.label),
                   TrimPadding(info.serialNumber, sizeof info.serialNumber)};
}

base::Result<CK_SLOT_ID> GetSlotID(SlotLister& lister, const std::string& partition_label,
                                   const std::string& partition_serial_number,
                                   const log::Logger& logger) {
  auto slots = lister.GetSlotList();
  if (!slots) return base::Fail("failed to get slots list: %w", slots.error());
  std::vector<std::pair<CK_SLOT_ID, TokenInfo>> kept;
  for (CK_SLOT_ID slot : *slots) {
    auto info = lister.GetTokenInfo(slot);
    // One unreadable token fails the whole selection, even after a match, since it could be a
    // second token with the same label.
    if (!info) return base::Fail("failed to get slot info: %w", info.error());
    logger.Info("found initialized slot", "slotID", static_cast<uint64_t>(slot), "partitionLabel",
                info->label, "partitionSerialNumber", info->serial_number);
    if (info->label == partition_label) kept.emplace_back(slot, std::move(*info));
  }
  if (kept.empty())
    return base::Fail("failed to find slot for partition label '%s'", partition_label);
  if (kept.size() == 1) {
    const auto& [slot, info] = kept.front();
    // A serial number is optional for a single match, but a configured one must still agree.
    if (!partition_serial_number.empty() && info.serial_number != partition_serial_number) {
      return base::Fail(
          "found one slot with partition serial number '%s', which does not match the specified "
          "serial number '%s'",
          info.serial_number, partition_serial_number);
    }
    return slot;
  }
  if (partition_serial_number.empty()) {
    return base::Fail(
        "more than one slot available for partition label '%s', but no partition serial number "
        "specified",
        partition_label);
  }
  for (const auto& [slot, info] : kept) {
    if (info.serial_number == partition_serial_number) return slot;
  }
  return base::Fail(
      "failed to find slot with partition label '%s' and partition serial number '%s'",
      partition_label, partition_serial_number);
}

}  // namespace morwick::keys
