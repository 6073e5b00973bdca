// The PKCS#11 types and constants, from the packaged p11-kit header (standard names).
#pragma once

#include <p11-kit-1/p11-kit/pkcs11.h>
