#include "pkcs11/fake_pkcs11.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace morwick::fakes::pkcs11 {
namespace {

struct Plan {
  int remaining = 0;
  CK_RV rv = CKR_OK;
};

// Signatures that wait for each other (GatherSigns).
struct Gathering {
  int count = 0;  // 0: no gathering planned
  int arrived = 0;
  bool met = false;
};

// The control file and what its current version says (see WatchControlFile).
struct Control {
  Control() = default;
  explicit Control(std::string control_path) : path(std::move(control_path)) {}

  std::string path;
  // The version last read: a file whose identity, size or time differs is read again.
  struct Version {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    timespec modified{};
    bool operator==(const Version& o) const {
      return device == o.device && inode == o.inode && size == o.size &&
             modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
    }
  };
  Version version;
  // "fail" lines: function name ("*" for every function) to return value.
  std::map<std::string, CK_RV, std::less<>> standing;
  std::string closed_tag;  // the tag of the last "close-sessions" carried out
};

struct State {
  std::mutex mu;
  std::condition_variable gathered;
  std::map<std::string, Plan, std::less<>> plans;
  std::map<std::string, int, std::less<>> calls;
  std::chrono::microseconds sign_latency = LatencyFromEnvironment();
  Gathering gathering;
  CK_ULONG session_limit = 0;
  // Sessions opened through this module, and those that "close-sessions" dropped
  // (until the caller closes them).
  std::set<CK_SESSION_HANDLE> live, dropped;
  Control control = ControlFromEnvironment();

  static std::chrono::microseconds LatencyFromEnvironment() {
    const char* text = std::getenv("MORWICK_FAKE_PKCS11_SIGN_LATENCY_US");
    return std::chrono::microseconds(text == nullptr ? 0 : std::strtoll(text, nullptr, 10));
  }
  static Control ControlFromEnvironment() {
    const char* path = std::getenv("MORWICK_FAKE_PKCS11_CONTROL");
    return Control{path == nullptr ? "" : path};
  }
};

State& state() {
  static State* s = new State();  // lives until exit: the module may be called at any time
  return *s;
}

CK_FUNCTION_LIST* Target();

// REQUIRES: s.mu held. Reads the control file again when it changed, and carries out
// a new "close-sessions" line. A missing file stands for an empty one; a line that
// cannot be read is reported and skipped.
void ReadControlLocked(State& s) {
  Control& c = s.control;
  if (c.path.empty()) return;
  struct stat st {};
  Control::Version now;
  if (::stat(c.path.c_str(), &st) == 0) {
    now = {st.st_dev, st.st_ino, st.st_size, st.st_mtim};
  }
  if (now == c.version) return;
  c.version = now;
  c.standing.clear();
  std::ifstream in(c.path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line.substr(0, line.find('#')));
    std::string verb, function, value;
    words >> verb;
    if (verb.empty()) continue;
    if (verb == "fail" && (words >> function >> value)) {
      c.standing[function] = std::strtoul(value.c_str(), nullptr, 0);
    } else if (verb == "close-sessions" && (words >> value)) {
      if (value == c.closed_tag) continue;
      c.closed_tag = value;
      s.dropped.insert(s.live.begin(), s.live.end());
      s.live.clear();
    } else {
      std::fprintf(stderr, "fake pkcs11: %s: cannot read %s\n", c.path.c_str(), line.c_str());
    }
  }
}

// Counts the call and reports the failure that the control file (read again first,
// when it changed) or a plan asks for, if any.
bool TakeFault(const char* function, CK_RV* rv) {
  State& s = state();
  std::lock_guard lock(s.mu);
  ReadControlLocked(s);
  ++s.calls[function];
  for (const std::string_view name : {std::string_view(function), std::string_view("*")}) {
    if (auto standing = s.control.standing.find(name); standing != s.control.standing.end()) {
      *rv = standing->second;
      return true;
    }
  }
  auto it = s.plans.find(function);
  if (it == s.plans.end() || it->second.remaining <= 0) return false;
  --it->second.remaining;
  *rv = it->second.rv;
  return true;
}

// Whether `session` was dropped; closing it forgets it.
bool Dropped(CK_SESSION_HANDLE session, bool closing) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (closing) s.live.erase(session);
  return closing ? s.dropped.erase(session) > 0 : s.dropped.contains(session);
}

// What each C_Sign goes through before it is answered: the gathering, then the latency.
void BeforeSign() {
  State& s = state();
  std::chrono::microseconds latency;
  {
    std::unique_lock lock(s.mu);
    latency = s.sign_latency;
    Gathering& g = s.gathering;
    if (g.count > 0 && !g.met) {
      if (++g.arrived >= g.count) {
        g.met = true;
        s.gathered.notify_all();
      } else {
        s.gathered.wait_for(lock, std::chrono::seconds(30), [&] { return g.met; });
      }
    }
  }
  if (latency.count() > 0) std::this_thread::sleep_for(latency);
}

// Remembers every session opened, for "close-sessions".
void AfterOpenSession(CK_SLOT_ID, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR session) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.live.insert(*session);
}

// The target forgets every session when finalised.
void AfterFinalize() {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.live.clear();
  s.dropped.clear();
}

template <class First, class... Rest>
First FirstOf(First first, Rest...) {
  return first;
}

// Applies LimitSessions to the answer of C_GetTokenInfo.
void AfterGetTokenInfo(CK_SLOT_ID, CK_TOKEN_INFO_PTR info) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.session_limit != 0) info->ulMaxRwSessionCount = s.session_limit;
}

CK_FUNCTION_LIST* Target() {
  static CK_FUNCTION_LIST* target = [] {
    const char* path = std::getenv("MORWICK_FAKE_PKCS11_TARGET");
    if (path == nullptr) path = "/usr/lib/softhsm/libsofthsm2.so";
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      std::fprintf(stderr, "fake pkcs11: cannot load %s: %s\n", path, dlerror());
      return static_cast<CK_FUNCTION_LIST*>(nullptr);
    }
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    CK_FUNCTION_LIST* list = nullptr;
    if (get == nullptr || get(&list) != CKR_OK) return static_cast<CK_FUNCTION_LIST*>(nullptr);
    return list;
  }();
  return target;
}

// Forwards one function of the list, failing it when a fault is planned.
template <auto Field>
struct Hook {
  using Fn = std::remove_reference_t<decltype(std::declval<CK_FUNCTION_LIST&>().*Field)>;
  static inline const char* name = nullptr;

  // Whether this hook is the one of `Other`.
  template <auto Other>
  static constexpr bool Is() {
    if constexpr (std::is_same_v<decltype(Field), decltype(Other)>) return Field == Other;
    return false;
  }

  // Whether the function's first argument is a session handle.
  static constexpr bool kOnSession =
      Is<&CK_FUNCTION_LIST::C_CloseSession>() || Is<&CK_FUNCTION_LIST::C_GetSessionInfo>() ||
      Is<&CK_FUNCTION_LIST::C_Login>() || Is<&CK_FUNCTION_LIST::C_Logout>() ||
      Is<&CK_FUNCTION_LIST::C_FindObjectsInit>() || Is<&CK_FUNCTION_LIST::C_FindObjects>() ||
      Is<&CK_FUNCTION_LIST::C_FindObjectsFinal>() || Is<&CK_FUNCTION_LIST::C_GenerateKeyPair>() ||
      Is<&CK_FUNCTION_LIST::C_GetAttributeValue>() || Is<&CK_FUNCTION_LIST::C_SignInit>() ||
      Is<&CK_FUNCTION_LIST::C_Sign>() || Is<&CK_FUNCTION_LIST::C_DestroyObject>() ||
      Is<&CK_FUNCTION_LIST::C_CopyObject>();

  template <class... Args>
  static CK_RV Call(Args... args) {
    if constexpr (Is<&CK_FUNCTION_LIST::C_Sign>()) BeforeSign();
    CK_RV rv = CKR_OK;
    if (TakeFault(name, &rv)) {
      if constexpr (Is<&CK_FUNCTION_LIST::C_Sign>()) EndSignOperation(args...);
      return rv;
    }
    if constexpr (kOnSession) {
      // A dropped session is gone for its user; the target's session closes with it.
      constexpr bool kClosing = Is<&CK_FUNCTION_LIST::C_CloseSession>();
      if (Dropped(FirstOf(args...), kClosing)) {
        if constexpr (kClosing) (Target()->*Field)(args...);
        return CKR_SESSION_HANDLE_INVALID;
      }
    }
    rv = (Target()->*Field)(args...);
    if constexpr (Is<&CK_FUNCTION_LIST::C_CloseSession>()) {
      if (rv == CKR_OK) Dropped(FirstOf(args...), true);
    }
    if constexpr (Is<&CK_FUNCTION_LIST::C_Finalize>()) {
      if (rv == CKR_OK) AfterFinalize();
    }
    if constexpr (Is<&CK_FUNCTION_LIST::C_GetTokenInfo>()) {
      if (rv == CKR_OK) AfterGetTokenInfo(args...);
    }
    if constexpr (Is<&CK_FUNCTION_LIST::C_OpenSession>()) {
      if (rv == CKR_OK) AfterOpenSession(args...);
    }
    return rv;
  }

  // A failed C_Sign ends the sign operation on a real device; do the same on the target.
  static void EndSignOperation(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG data_len,
                               CK_BYTE_PTR, CK_ULONG_PTR) {
    CK_BYTE signature[1024];
    CK_ULONG length = sizeof signature;
    Target()->C_Sign(session, data, data_len, signature, &length);
  }

  template <class... Args>
  static Fn Pointer(CK_RV (*)(Args...)) {
    return &Call<Args...>;
  }

  static void Install(CK_FUNCTION_LIST& list, const char* function) {
    name = function;
    list.*Field = Pointer(Fn{});
  }
};

#define MORWICK_HOOK(list, function) Hook<&CK_FUNCTION_LIST::function>::Install(list, #function)

CK_FUNCTION_LIST* FaultyList() {
  static CK_FUNCTION_LIST* list = []() -> CK_FUNCTION_LIST* {
    CK_FUNCTION_LIST* target = Target();
    if (target == nullptr) return nullptr;
    static CK_FUNCTION_LIST faulty = *target;
    faulty.C_GetFunctionList = &C_GetFunctionList;
    MORWICK_HOOK(faulty, C_Initialize);
    MORWICK_HOOK(faulty, C_Finalize);
    MORWICK_HOOK(faulty, C_GetSlotList);
    MORWICK_HOOK(faulty, C_GetTokenInfo);
    MORWICK_HOOK(faulty, C_OpenSession);
    MORWICK_HOOK(faulty, C_CloseSession);
    MORWICK_HOOK(faulty, C_GetSessionInfo);
    MORWICK_HOOK(faulty, C_Login);
    MORWICK_HOOK(faulty, C_Logout);
    MORWICK_HOOK(faulty, C_FindObjectsInit);
    MORWICK_HOOK(faulty, C_FindObjects);
    MORWICK_HOOK(faulty, C_FindObjectsFinal);
    MORWICK_HOOK(faulty, C_GenerateKeyPair);
    MORWICK_HOOK(faulty, C_GetAttributeValue);
    MORWICK_HOOK(faulty, C_SignInit);
    MORWICK_HOOK(faulty, C_Sign);
    MORWICK_HOOK(faulty, C_DestroyObject);
    MORWICK_HOOK(faulty, C_CopyObject);
    return &faulty;
  }();
  return list;
}

#undef MORWICK_HOOK

}  // namespace

std::string ModulePath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ModulePath), &info) == 0 || info.dli_fname == nullptr) {
    return "";
  }
  return info.dli_fname;
}

void FailNext(std::string_view function, int count, CK_RV rv) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.plans[std::string(function)] = Plan{count, rv};
}

int Calls(std::string_view function) {
  State& s = state();
  std::lock_guard lock(s.mu);
  auto it = s.calls.find(function);
  return it == s.calls.end() ? 0 : it->second;
}

void SetSignLatency(std::chrono::microseconds latency) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.sign_latency = latency;
}

void GatherSigns(int count) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.gathering = Gathering{count, 0, false};
}

bool SignsGathered() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.gathering.met;
}

void LimitSessions(unsigned long count) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.session_limit = count;
}

void WatchControlFile(const std::string& path) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.control = Control{path};
}

void Reset() {
  State& s = state();
  {
    std::lock_guard lock(s.mu);
    s.plans.clear();
    s.calls.clear();
    s.sign_latency = std::chrono::microseconds(0);
    s.gathering = Gathering{};
    s.session_limit = 0;
    s.control = State::ControlFromEnvironment();
  }
  s.gathered.notify_all();
}

}  // namespace morwick::fakes::pkcs11

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(
    CK_FUNCTION_LIST_PTR_PTR list) {
  if (list == nullptr) return CKR_ARGUMENTS_BAD;
  CK_FUNCTION_LIST* faulty = morwick::fakes::pkcs11::FaultyList();
  if (faulty == nullptr) return CKR_GENERAL_ERROR;
  *list = faulty;
  return CKR_OK;
}
