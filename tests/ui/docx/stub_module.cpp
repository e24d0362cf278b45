// Stand-ins for a broken Word writer module: one without the entry, one that speaks another
// version of the boundary.
#include <cstdint>

#include "ui/docx/docx_abi.h"

#ifdef OLVADIN_STUB_WRONG_VERSION
extern "C" __attribute__((visibility("default"))) const OlvadinDocxApi* olvadin_docx_api(
    uint32_t) {
    return nullptr;
}
#else
extern "C" __attribute__((visibility("default"))) int olvadin_docx_something_else() {
    return 0;
}
#endif
