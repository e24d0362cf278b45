/*
 * Unpacks a zip package into memory with libzip and walks its XML with Qt's stream reader, so that
 * tests can check a saved document without a word processor. read_document_xml picks the main part
 * out of what read_zip returns; that text then goes to read_paragraphs for styles and runs, or to
 * xml_problem for a plain well-formedness check. Zip and parse errors are recorded as non-fatal
 * test failures and the caller still gets whatever was read, while xml_problem returns its finding
 * as text.
 */
#include "docx_reader.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <QXmlStreamReader>

#include <algorithm>
#include <memory>

#include "speech/text/utf8.h"

namespace olvadin::testing {
namespace {

// zip_discard frees the archive without writing anything back, which suits one opened read-only.
struct ZipClose {
    void operator()(zip_t* z) const { zip_discard(z); }
};
// Each entry's handle lives inside one loop pass, so it is closed before the archive it came from.
struct ZipFileClose {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

}  // namespace

std::map<std::string, std::string> read_zip(const std::filesystem::path& file) {
    std::map<std::string, std::string> entries;
    int error = 0;
    // libzip takes UTF-8 names on every system.
    std::unique_ptr<zip_t, ZipClose> archive(
        zip_open(speech::utf8_string(file).c_str(), ZIP_RDONLY, &error));
    if (!archive) {
        ADD_FAILURE() << "cannot open " << file << " as zip (libzip error " << error << ")";
        return entries;
    }
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        if (zip_stat_index(archive.get(), i, 0, &st) != 0) {
            ADD_FAILURE() << "cannot stat entry " << i << " of " << file;
            continue;
        }
        std::unique_ptr<zip_file_t, ZipFileClose> entry(zip_fopen_index(archive.get(), i, 0));
        // Sized to the uncompressed length, so one read must fill it exactly; an error or a short
        // read fails the comparison below. An empty entry passes with 0 bytes.
        std::string data(st.size, '\0');
        if (!entry || zip_fread(entry.get(), data.data(), st.size) !=
                          static_cast<zip_int64_t>(st.size)) {
            ADD_FAILURE() << "cannot read " << st.name << " from " << file;
            continue;
        }
        entries[st.name] = std::move(data);
    }
    return entries;
}

std::string xml_problem(const std::string& xml) {
    QXmlStreamReader reader(QByteArray::fromStdString(xml));
    while (!reader.atEnd()) reader.readNext();
    if (!reader.hasError()) return "";
    return reader.errorString().toStdString() + " at line " + std::to_string(reader.lineNumber()) +
           ", column " + std::to_string(reader.columnNumber());
}

std::vector<DocxParagraph> read_paragraphs(const std::string& document_xml) {
    std::vector<DocxParagraph> paragraphs;
    QXmlStreamReader reader(QByteArray::fromStdString(document_xml));
    // Points at the open run of the last paragraph, or is null between runs. Adding a run can move
    // the earlier ones, so the pointer is set anew at each start tag and dropped at the end tag.
    DocxRun* run = nullptr;
    bool in_text = false;
    while (!reader.atEnd()) {
        reader.readNext();
        const QString name = reader.qualifiedName().toString();
        if (reader.isStartElement()) {
            const QString val = reader.attributes().value("w:val").toString();
            if (name == "w:p") {
                paragraphs.emplace_back();
            } else if (name == "w:pStyle" && !paragraphs.empty()) {
                paragraphs.back().style = val.toStdString();
            } else if (name == "w:r" && !paragraphs.empty()) {
                run = &paragraphs.back().runs.emplace_back();
            } else if (run != nullptr && name == "w:b") {
                // A bare <w:b/> means bold, so a missing value counts as true; "0" gives false.
                run->bold = val.isEmpty() || val == "1" || val == "true";
            } else if (run != nullptr && name == "w:color") {
                run->color = val.toStdString();
            } else if (run != nullptr && name == "w:tab") {
                run->text += '\t';
            } else if (run != nullptr && name == "w:br") {
                run->text += '\n';
            } else if (name == "w:t") {
                in_text = true;
            }
        } else if (reader.isEndElement()) {
            if (name == "w:r") run = nullptr;
            if (name == "w:t") in_text = false;
        } else if (reader.isCharacters() && in_text && run != nullptr) {
            // Characters outside <w:t> are ignored. The parser may deliver one text in several
            // pieces, hence the append.
            run->text += reader.text().toString().toStdString();
        }
    }
    if (reader.hasError()) ADD_FAILURE() << "document.xml: " << reader.errorString().toStdString();
    return paragraphs;
}

std::string read_document_xml(const std::filesystem::path& file) {
    auto entries = read_zip(file);
    const auto it = entries.find("word/document.xml");
    if (it == entries.end()) {
        ADD_FAILURE() << file << " holds no word/document.xml";
        return "";
    }
    return it->second;
}

std::vector<std::string> folder_listing(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // Directory order is unspecified; sorting makes two listings comparable.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace olvadin::testing
