// Stand-ins for a broken Word writer module: one without the entry, one that speaks another
// version of the boundary.
#include <cstdint>

#include "ui/docx/docx_abi.h"

#if defined(_WIN32)
#define STUB_EXPORT __declspec(dllexport)
#else
#define STUB_EXPORT __attribute__((visibility("default")))
#endif

#ifdef OLVADIN_STUB_WRONG_VERSION
extern "C" STUB_EXPORT const OlvadinDocxApi* olvadin_docx_api(uint32_t) {
    return nullptr;
}
#else
extern "C" STUB_EXPORT int olvadin_docx_something_else() {
    return 0;
}
#endif
