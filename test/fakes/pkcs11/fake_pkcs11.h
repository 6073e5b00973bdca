// A PKCS#11 module that forwards every call to a real module and can be told to fail
// the next N calls of a chosen function with a chosen return value, to make every
// C_Sign slower (an HSM reached over a network), to hold signatures until several run
// at once, and to report a limit on sessions.
//
// The module forwards to the module named by the environment variable
// MORWICK_FAKE_PKCS11_TARGET, or to /usr/lib/softhsm/libsofthsm2.so. A test links
// this library and hands ModulePath() to the code under test, which loads it by
// path: the loader finds the library already mapped, so the faults set here are the
// ones the loaded module sees.
//
// Loaded by a process that does not link it (a benchmark's server), it reads its
// settings from the environment: MORWICK_FAKE_PKCS11_SIGN_LATENCY_US, microseconds
// added to each C_Sign, and MORWICK_FAKE_PKCS11_CONTROL, the path of a control file
// (see WatchControlFile) through which another process injects faults at run time.
#pragma once

#include <p11-kit-1/p11-kit/pkcs11.h>

#include <chrono>
#include <string>
#include <string_view>

namespace morwick::fakes::pkcs11 {

// The file of this module.
std::string ModulePath();

// The next `count` calls of `function` ("C_Sign", "C_OpenSession", ...) return `rv`
// instead of being forwarded. A failed C_Sign still ends the token's sign operation,
// as a failed C_Sign does on a real device. Replaces an earlier plan for `function`.
void FailNext(std::string_view function, int count, CK_RV rv);

// How many times `function` was called since the last Reset (failed calls included).
int Calls(std::string_view function);

// Adds `latency` to each later C_Sign (failed ones included), slept outside any lock
// so that signatures on several sessions overlap. Zero removes it.
void SetSignLatency(std::chrono::microseconds latency);

// The next `count` C_Sign calls wait for each other: none goes on until all `count`
// are inside C_Sign at once, which proves that many signatures in flight together.
// A call waits at most 30 seconds, then goes on; SignsGathered() tells whether they met.
void GatherSigns(int count);
bool SignsGathered();

// C_GetTokenInfo reports at most `count` read-write sessions (ulMaxRwSessionCount);
// 0 reports the target module's own figures.
void LimitSessions(unsigned long count);

// Reads faults from the file at `path`, again at every call after the file changed
// (a missing file stands for an empty one). Each line is one of
//   fail FUNCTION RV      every call of FUNCTION ("C_Sign", or "*" for every function)
//                         returns RV (a number, such as 0x30) while the line stands
//   close-sessions TAG    every session opened through this module so far is gone, as
//                         after a device restart: later calls on it fail with
//                         CKR_SESSION_HANDLE_INVALID (closing it also closes it on the
//                         target); once per new TAG
// and "#" starts a comment. A "fail" line takes precedence over FailNext.
void WatchControlFile(const std::string& path);

// Forgets every planned fault, every call count, the latency, the gathering, the
// session limit and the control file (back to MORWICK_FAKE_PKCS11_CONTROL's, if set).
void Reset();

}  // namespace morwick::fakes::pkcs11
