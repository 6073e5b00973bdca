/*
 * Turns a numeric result code of the platform into an error with a readable text.
 * NewORBResultError wraps the code in an ORBResultError, whose String method looks it up in a
 * constant table, and then hands the text and the kind together to base::Error, so the error
 * carries the number as well as the message. The table leaves out the success code 1, so callers
 * must test for success before they build an error. The table is constexpr and the functions keep
 * no state between calls.
 */
#include "orb/result_codes.h"

#include <algorithm>
#include <array>

#include "base/format.h"

namespace morwick::orb {
namespace {

// One row of the table below. The views point at string literals, which live as long as the
// program, so rows own nothing and can be constexpr. When adding a row, raise the array size with
// it: too small a size does not compile, while too large a size silently appends rows with code 0
// and empty texts, and a lookup of 0 would then match one of them instead of being reported as
// unknown.
struct ResultCode {
  // Should be unique in the table, because the lookup stops at the first match and a second row
  // with the same code would never be reached.
  int64_t code;
  std::string_view name;
  // A full sentence with its own final period, so the message built from it needs no closing
  // punctuation.
  std::string_view description;
};

// The platform's result codes other than 1 (success).
constexpr std::array<ResultCode, 93> kResultCodes = {{
    {2, "InvalidArgument", "An argument is not valid."},
    {3, "InvalidArgumentRange", "An argument is out of range."},
    {4, "MismatchedArguments", "The arguments do not match each other."},
    {5, "NotImplemented", "The method is not implemented."},
    {6, "InvalidDestinationList", "The destination list is not valid."},
    {7, "InsufficientPrivileges",
     "The method call has insufficient permissions to perform an operation."},
    {8, "InvalidOperation", "The operation is not valid."},
    {9, "UnexpectedAssemblyError", "An unexpected assembly error occurred."},
    {10, "InvalidNullArgument", "An argument is null."},
    {11, "FailedToObtainConfig", "Failed to obtain the configuration."},
    {12, "FailedToObtainSecretStore", "Failed to obtain the secret store."},
    {13, "InvalidContainerPath", "The container path is not valid."},
    {14, "RemoteError", "A remote error occurred."},
    {100, "AttributeDoesNotExist", "Attribute does not exist."},
    {101, "AttributeAlreadyExists", "Attribute already exists."},
    {102, "AttributeNotFound", "Attribute was not found."},
    {103, "AttributeValueExists", "Attribute value already exists."},
    {104, "AttributeStillInUse", "Attribute is still in use."},
    {105, "AttributeNameTooLong", "Attribute name is too long."},
    {106, "AttributeReferenceDoesNotExist", "Attribute reference does not exist."},
    {107, "AttributeSyntaxCollision", "Attribute syntax collision."},
    {108, "AttributePropertyCollision", "Attribute property collision."},
    {109, "CannotRemoveMandatory", "Cannot remove a mandatory attribute."},
    {110, "AttributeValueIsMandatory", "Attribute value is mandatory."},
    {111, "AttributeValueTooLong", "Attribute value is too long."},
    {112, "IllegalAttributeForClass", "Attribute is not allowed for the class."},
    {113, "InvalidAttributeDN", "Attribute DN is not valid."},
    {114, "AttributeValueDoesNotExist", "Attribute value does not exist."},
    {115, "AttributeIsSingleValued", "Attribute is single valued."},
    {116, "AttributeIsReadOnly", "Attribute is read only."},
    {117, "AttributeIsHidden", "Attribute is hidden."},
    {200, "ClassDoesNotExist", "Class does not exist."},
    {201, "ClassAlreadyExists", "Class already exists."},
    {202, "ClassStillInUse", "Class is still in use."},
    {203, "ClassNameTooLong", "Class name is too long."},
    {204, "ClassInvalidSuperClass", "Class super class is not valid."},
    {205, "ClassInvalidContainmentClass", "Class containment class is not valid."},
    {206, "ClassInvalidNamingAttribute", "Class naming attribute is not valid."},
    {207, "ClassInvalidMandatoryAttribute", "Class mandatory attribute is not valid."},
    {208, "ClassInvalidOptionalAttribute", "Class optional attribute is not valid."},
    {209, "ClassInvalidName", "Class name is not valid."},
    {210, "ClassInvalidContainmentSubClass", "Class containment sub class is not valid."},
    {211, "ClassInvalidStructure", "Class structure is not valid."},
    {300, "PolicyDoesNotExist", "Policy does not exist."},
    {301, "PolicyLockStateCollision", "Policy lock state collision."},
    {350, "LockNameAlreadyExists", "Lock name already exists."},
    {351, "LockNameDoesNotExist", "Lock name does not exist."},
    {352, "LockNameOwnedByAnother", "Name is locked by another owner."},
    {353, "LockNameLimitReached", "Lock name limit reached."},
    {354, "LockNameAttemptTimedOut", "Lock name attempt timed out."},
    {400, "ObjectDoesNotExist", "Specified object does not exist."},
    {401, "ObjectAlreadyExists", "Object already exists."},
    {402, "ObjectHasChildren", "Object has children."},
    {403, "ObjectNameTooLong", "Object name is too long."},
    {404, "ObjectDepthTooDeep", "Object depth is too deep."},
    {405, "ObjectInvalidName", "Object name is not valid."},
    {406, "ObjectInvalidClass", "Object class is not valid."},
    {407, "ObjectInvalidContainment", "Object containment is not valid."},
    {408, "ObjectMandatoryMissing", "Object is missing a mandatory attribute."},
    {409, "ObjectIsReadOnly", "Object is read only."},
    {410, "ObjectInvalidOperation", "Operation is not valid for the object."},
    {500, "DriverMissingDSN", "Driver is missing its DSN."},
    {501, "DriverMissingDatabaseName", "Driver is missing its database name."},
    {502, "DriverDatabaseError", "Driver database error."},
    {503, "DriverTransactionError", "Driver transaction error."},
    {504, "DriverTransactionCollision", "Driver transaction collision."},
    {505, "DriverGenerationUpdateError", "Driver generation update error."},
    {600, "CacheLockException", "Cache lock exception."},
    {601, "CacheEntryNotFound", "Cache entry was not found."},
    {602, "CacheEntryAlreadyExists", "Cache entry already exists."},
    {603, "CacheEntryIsSuperior", "Cache entry is superior."},
    {604, "CacheEntryIsIncompatible", "Cache entry is incompatible."},
    {700, "XmlInvalidStructure", "XML structure is not valid."},
    {701, "XmlMissingNaming", "XML is missing naming."},
    {702, "XmlMissingSyntax", "XML is missing syntax."},
    {703, "XmlMissingProperty", "XML is missing a property."},
    {704, "XmlUnknownElementAttribute", "XML element attribute is unknown."},
    {800, "AdaptableCredentialNotSupportedType", "Adaptable credential type is not supported."},
    {801, "AdaptableCredentialScriptHashMismatch", "Adaptable credential script hash mismatch."},
    {802, "AdaptableCredentialScriptError", "Adaptable credential script error."},
    {803, "AdaptableCredentialInvalidConnectorData",
     "Adaptable credential connector data is not valid."},
    {804, "AdaptableCredentialUnexpectedScriptResult",
     "Adaptable credential script returned an unexpected result."},
    {1000, "SecretStoreFailed", "Secret store failed."},
    {1001, "AddAttributeFailed", "Adding the attribute failed."},
    {1002, "UnexpectedException", "Encountered an unhandled exception."},
    {1003, "PartialDeleteFailure", "Delete failed partially."},
    {1004, "CredentialTypeMismatch", "Credential type mismatch."},
    {1005, "NoDriver", "No driver."},
    {1006, "VaultTypeMismatch", "Vault type mismatch."},
    {1007, "DriverDenied", "Driver denied the operation."},
    {1008, "VaultDataUnrecognized", "Vault data is not recognized."},
    {1009, "KeyStoreFailed", "Key store failed."},
    {1010, "CredentialIsInRecycleBin",
     "Credential is in the recycle bin and must be purged before reimporting."},
}};

}  // namespace

// Handles every int64_t value without failing. Code 400 gives "result 400: ObjectDoesNotExist,
// Specified object does not exist."; code 15, which falls in the gap between 14 and 100, gives
// "unknown error code: 15". The success code 1 is not in the table either and would also come out
// as unknown.
std::string ORBResultError::String() const {
  // The projection compares only the code member of each row. The scan is linear, so rows are
  // grouped by number for readers only and the lookup does not depend on their order.
  auto it = std::ranges::find(kResultCodes, code, &ResultCode::code);
  // This test must come before the line below reads the row, since the end iterator must not be
  // dereferenced. Keeping the number in the text lets a code that the platform adds later still be
  // identified from the message.
  if (it == kResultCodes.end()) return base::Sprintf("unknown error code: %d", code);
  return base::Sprintf("result %d: %s, %s", code, it->name, it->description);
}

// Does not check for success: passing 1 yields an error that reads "unknown error code: 1". Call
// it only once the result is known to be a failure.
base::Error NewORBResultError(int64_t code) {
  ORBResultError kind{code};
  // The text is built from the same object that becomes the kind, so the number in the message and
  // the code in the kind cannot differ.
  std::string text = kind.String();
  return base::Error::WithKind(std::move(text), kind);
}

}  // namespace morwick::orb
