// Choosing the slot whose token carries the configured partition label (and,
// where several do, the configured serial number).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "keys/pkcs11.h"
#include "log/logger.h"

namespace morwick::keys {

// A token's label and serial number, with trailing blanks removed.
struct TokenInfo {
  std::string label;
  std::string serial_number;
};

// What slot selection needs from a module.
class SlotLister {
 public:
  virtual ~SlotLister() = default;
  // The slots that hold a token.
  virtual base::Result<std::vector<CK_SLOT_ID>> GetSlotList() = 0;
  virtual base::Result<TokenInfo> GetTokenInfo(CK_SLOT_ID slot) = 0;
};

// A SlotLister over a module's function list; errors are PKCS11Errors.
class ModuleSlotLister final : public SlotLister {
 public:
  explicit ModuleSlotLister(CK_FUNCTION_LIST* functions) : functions_(functions) {}
  base::Result<std::vector<CK_SLOT_ID>> GetSlotList() override;
  base::Result<TokenInfo> GetTokenInfo(CK_SLOT_ID slot) override;

 private:
  CK_FUNCTION_LIST* functions_;
};

// The slot whose token label equals `partition_label`; `partition_serial_number`
// (empty when not configured) decides between several and must match a single one.
// Logs "found initialized slot" for every slot. Errors: "failed to get slots list:
// %w", "failed to get slot info: %w", "failed to find slot for partition label
// '%s'", "found one slot with partition serial number '%s', which does not match the
// specified serial number '%s'", "more than one slot available for partition label
// '%s', but no partition serial number specified", "failed to find slot with
// partition label '%s' and partition serial number '%s'".
base::Result<CK_SLOT_ID> GetSlotID(SlotLister& lister, const std::string& partition_label,
                                   const std::string& partition_serial_number,
                                   const log::Logger& logger);

}  // namespace morwick::keys
