// The module's exported entry and its operation table. Every operation catches what the
// document throws and keeps the text for last_error, so no exception leaves the module.
#include <exception>
#include <new>
#include <string>

#include "ui/docx/docx_abi.h"
#include "ui/docx/docx_document.h"

#if defined(_WIN32)
#define OLVADIN_DOCX_EXPORT __declspec(dllexport)
#else
#define OLVADIN_DOCX_EXPORT __attribute__((visibility("default")))
#endif

struct OlvadinDocx {
    olvadin::docx::Document document;
    std::string last_error;
};

namespace {

// Runs body and turns an exception into status 1 with its text kept on doc.
template <typename Body>
int guarded(OlvadinDocx* doc, Body&& body) noexcept {
    if (doc == nullptr) return 1;
    try {
        doc->last_error.clear();
        body(doc->document);
        return 0;
    } catch (const std::bad_alloc&) {
        doc->last_error = "メモリが足りません";
    } catch (const std::exception& e) {
        doc->last_error = e.what();
    } catch (...) {
        doc->last_error = "Word 出力モジュールで不明な例外が起きました";
    }
    return 1;
}

OlvadinDocx* create() noexcept { return new (std::nothrow) OlvadinDocx(); }

void destroy(OlvadinDocx* doc) noexcept { delete doc; }

const char* last_error(const OlvadinDocx* doc) noexcept {
    return doc == nullptr ? "" : doc->last_error.c_str();
}

int add_heading(OlvadinDocx* doc, const char* text, size_t text_size, int level,
                size_t* paragraph_id) noexcept {
    return guarded(doc, [&](olvadin::docx::Document& d) {
        const size_t id = d.add_heading({text, text_size}, level);
        if (paragraph_id != nullptr) *paragraph_id = id;
    });
}

int add_paragraph(OlvadinDocx* doc, size_t* paragraph_id) noexcept {
    return guarded(doc, [&](olvadin::docx::Document& d) {
        const size_t id = d.add_paragraph();
        if (paragraph_id != nullptr) *paragraph_id = id;
    });
}

int add_run(OlvadinDocx* doc, size_t paragraph_id, const char* text, size_t text_size,
            size_t* run_id) noexcept {
    return guarded(doc, [&](olvadin::docx::Document& d) {
        const size_t id = d.add_run(paragraph_id, {text, text_size});
        if (run_id != nullptr) *run_id = id;
    });
}

int set_bold(OlvadinDocx* doc, size_t run_id, int bold) noexcept {
    return guarded(doc, [&](olvadin::docx::Document& d) { d.set_bold(run_id, bold != 0); });
}

int set_color(OlvadinDocx* doc, size_t run_id, uint8_t red, uint8_t green,
              uint8_t blue) noexcept {
    return guarded(doc, [&](olvadin::docx::Document& d) {
        d.set_color(run_id, {red, green, blue});
    });
}

int save(OlvadinDocx* doc, const char* path) noexcept {
    return guarded(doc, [&](olvadin::docx::Document& d) {
        d.save(path == nullptr ? std::string() : std::string(path));
    });
}

constexpr OlvadinDocxApi API = {
    OLVADIN_DOCX_ABI_VERSION, create,    destroy,  last_error, add_heading,
    add_paragraph,            add_run,   set_bold, set_color,  save,
};

}  // namespace

extern "C" OLVADIN_DOCX_EXPORT const OlvadinDocxApi* olvadin_docx_api(uint32_t abi_version) {
    return abi_version == OLVADIN_DOCX_ABI_VERSION ? &API : nullptr;
}
