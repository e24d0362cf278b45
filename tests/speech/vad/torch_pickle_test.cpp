#include "speech/vad/torch_pickle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace olvadin::speech::vad {
namespace {

using ::testing::HasSubstr;

// Pieces of a tensor table in the opcodes TorchScript writes (pickle protocol 2).
std::string le32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
    return s;
}
std::string text(const std::string& s) {
    return std::string("X").append(le32(static_cast<uint32_t>(s.size()))).append(s);
}
std::string integer(uint32_t v) { return std::string("J").append(le32(v)); }
std::string ints(const std::vector<uint32_t>& v) {
    std::string s = "(";
    for (uint32_t x : v) s += integer(x);
    return s + "t";
}
std::string object(const std::string& cls, const std::string& attributes) {
    return "c__torch__.m\n" + cls + "\n)\x81}(" + attributes + "ub";
}
std::string tensor(const std::string& key, uint32_t storage_elements, uint32_t offset,
                   const std::vector<uint32_t>& sizes, const std::vector<uint32_t>& strides) {
    return "ctorch._utils\n_rebuild_tensor_v2\n((" + text("storage") + "ctorch\nFloatStorage\n" + text(key) +
           text("cpu") + integer(storage_elements) + "tQ" + integer(offset) + ints(sizes) + ints(strides) +
           "\x89" "ccollections\nOrderedDict\n)RtR";
}
std::string table(const std::string& body) { return "\x80\x02" + body + "."; }

// Every key names a storage of 4 * elements(key) bytes; "7" is missing.
std::optional<int64_t> storages(const std::string& key) {
    if (key == "0") return 6 * 4;
    if (key == "1") return 2 * 4;
    return std::nullopt;
}

// Names are attribute paths; a transposed tensor (strides 1, 3) comes out in row-major order of
// its shape; attributes that are not tensors or modules are passed over, a dict among them last
// (SETITEMS must take the dict below the mark, not the one on top of it).
TEST(TorchPickle, ReadsNamedTensorsThroughObjectAttributes) {
    const std::string pickle = table(object(
        "Root", text("w") + tensor("0", 6, 0, {3, 2}, {1, 3}) + text("training") + "\x89" + text("sub") +
                    object("Sub", text("b") + tensor("1", 2, 1, {1}, {1}) + text("n") + "N" + text("hooks") + "}")));
    const auto tensors = read_tensor_table(pickle, storages);
    ASSERT_EQ(tensors.size(), 2u);
    const TensorLocation& w = tensors.at("w");
    EXPECT_EQ(w.shape, (std::vector<int64_t>{3, 2}));
    const float storage0[6] = {0, 1, 2, 3, 4, 5};
    const std::string bytes0(reinterpret_cast<const char*>(storage0), sizeof storage0);
    EXPECT_EQ(gather_tensor(w, bytes0), (std::vector<float>{0, 3, 1, 4, 2, 5}));
    const float storage1[2] = {7, 8};
    const std::string bytes1(reinterpret_cast<const char*>(storage1), sizeof storage1);
    EXPECT_EQ(gather_tensor(tensors.at("sub.b"), bytes1), (std::vector<float>{8}));
    // A storage of another size than its table says is refused when it is read, too.
    EXPECT_THROW(gather_tensor(w, bytes1), TorchArchiveError);
}

// What the VAD's damaged-archive cases do not reach: limits on counts and nesting, sharing a
// mutable value through the memo, bytes after the end.
TEST(TorchPickle, RefusesWhatRealTablesNeverHold) {
    const std::string root_start = "c__torch__.m\nRoot\n)\x81}(";
    const struct {
        std::string name;
        std::string pickle;
        std::string message_part;
    } cases[] = {
        // A string said to be 4 GiB long in a 10-byte table: refused before any allocation.
        {"absurd-string-length", "\x80\x02X\xff\xff\xff\xff" "abc.", "途中で終わっています"},
        {"nesting-too-deep", "\x80\x02" + std::string(40, '(') + ")" + std::string(40, 't') + ".", "深すぎます"},
        {"storage-count-absurd", table(object("Root", text("w") + tensor("0", 0x7fffffff, 0, {1}, {1}))),
         "要素数 2147483647 が範囲外です"},
        {"storage-missing", table(object("Root", text("w") + tensor("7", 1, 0, {1}, {1}))),
         "data/7 がアーカイブにありません"},
        {"shared-mutable", std::string("\x80\x02}q\x00h\x00.", 8), "共有しようとしています"},
        // A tuple holding a list, fetched twice from the memo, would give build_intlist's list two
        // holders, and appending it to itself would make it hold itself.
        {"shared-tuple-holding-a-list",
         std::string("\x80\x02" "ctorch.jit._pickle\nbuild_intlist\nq\x00(]tq\x01R(h\x00h\x01Re.", 51),
         "メモ 1 のタプルを共有しようとしています"},
        // Found by fuzzing: a dict set into itself when SETITEMS took its target before its items.
        {"dict-set-into-itself",
         std::string("\x80\x02" "c__torch__.seed\nt\n\x89}(X\x08\x00\x00\x00traJJ}}}}u}}}\x00}}JJb.", 48),
         "読めない命令 0x00"},
        {"bytes-after-stop", table(object("Root", "")) + "junk", "STOP の後に 4 バイト"},
        {"code-execution-opcode", "\x80\x02" "cos\nsystem\n" + text("ls") + "\x85R.", "知らない名前 os.system"},
        {"no-protocol", "N.", "先頭がプロトコル 2 の宣言ではありません"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            read_tensor_table(c.pickle, storages);
            ADD_FAILURE() << "no error";
        } catch (const TorchArchiveError& e) {
            EXPECT_THAT(e.what(), HasSubstr("data.pkl"));
            EXPECT_THAT(e.what(), HasSubstr(c.message_part));
        }
    }
}

// A tuple of numbers may be shared through the memo: here one tuple is both sizes and strides.
TEST(TorchPickle, SharesTuplesThatNothingCanChange) {
    const std::string shared_tuple =
        "ctorch._utils\n_rebuild_tensor_v2\n((" + text("storage") + "ctorch\nFloatStorage\n" + text("0") +
        text("cpu") + integer(6) + "tQ" + integer(0) + ints({2, 2}) + "q\x09h\x09\x89" "ccollections\nOrderedDict\n)RtR";
    const auto tensors = read_tensor_table(table(object("Root", text("w") + shared_tuple)), storages);
    ASSERT_EQ(tensors.count("w"), 1u);
    EXPECT_EQ(tensors.at("w").shape, (std::vector<int64_t>{2, 2}));
    EXPECT_EQ(tensors.at("w").strides, (std::vector<int64_t>{2, 2}));
}

}  // namespace
}  // namespace olvadin::speech::vad
