/// @brief ZELVIC_API marks the native interface that the shared object exports.
///
/// The core is compiled with hidden visibility; only declarations carrying this macro are
/// visible to in-process native callers of the extension's shared object.
#pragma once

#if defined(_WIN32)
#define ZELVIC_API __declspec(dllexport)
#else
#define ZELVIC_API __attribute__((visibility("default")))
#endif
