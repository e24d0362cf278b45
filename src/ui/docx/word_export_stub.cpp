// Stand-in until the Word writer module and its loader join this branch.
#include <stdexcept>

#include "ui/docx/word_export.h"

namespace olvadin::ui {

void save_docx(const core::Transcript&, const std::string& path) {
    throw std::runtime_error("Word 形式の書き出しモジュール (olvadin_docx) が見つからないため、" +
                             path + " を保存できません。");
}

}  // namespace olvadin::ui
