#include "speech/vad/torch_pickle.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

namespace olvadin::speech::vad {

static_assert(std::endian::native == std::endian::little,
              "storages are little-endian float32 and are copied as they are");

namespace {

// Real tables (Silero VAD v5/v6) nest values 6 deep and open at most 7 marks at once. The
// limits keep every walk over the values, and their destruction, far from the stack's end.
constexpr int kMaxNesting = 32;
constexpr size_t kMaxMarks = 32;
constexpr size_t kMaxGlobalLine = 256;     // one line of a GLOBAL (module or name)
constexpr size_t kMaxTensorName = 1024;    // a dotted attribute path
constexpr size_t kMaxStorageKey = 32;

enum class Kind : uint8_t { none, boolean, integer, string, global, tuple, list, dict, object, storage, tensor };

// The only things a GLOBAL may name. A module class is never constructed: its object is an
// opaque bag of attributes (TorchScript's classes live as code in the archive, which we ignore).
enum class Global : uint8_t { rebuild_tensor, float_storage, ordered_dict, build_intlist, module_class };

struct Node;

// One pickle value. Scalars live in the value; everything else in a node shared by the copies
// that the memo hands out. The memo hands out only values that nothing can change, not even a
// part of them (see BINGET), so every list, dict and object has a single holder among the values
// still in reach: values never form cycles, and a change is seen by exactly one holder.
struct Value {
    Kind kind = Kind::none;
    int64_t number = 0;          // boolean, integer; the Global of a global
    std::shared_ptr<Node> node;  // string, global, tuple, list, dict, object, storage, tensor
};

struct Node {
    int depth = 1;                                  // nesting of values inside this one
    std::string text;                               // string; "module.name" of a global; class of an object
    std::vector<Value> items;                       // tuple, list
    bool holds_mutable = false;                     // tuple: a list, dict or object lies inside
    std::map<std::string, Value> entries;           // dict (string keys only); object's attributes
    bool built = false;                             // object: BUILD has set its attributes
    TensorLocation where;                           // storage (key, elements); tensor
};

bool is_mutable(Kind k) { return k == Kind::list || k == Kind::dict || k == Kind::object; }

// Whether the value, or anything inside it, could still be changed.
bool can_change(const Value& v) { return is_mutable(v.kind) || (v.node && v.node->holds_mutable); }

int depth_of(const Value& v) { return v.node ? v.node->depth : 0; }

const char* kind_name(Kind k) {
    switch (k) {
    case Kind::none: return "None";
    case Kind::boolean: return "真偽値";
    case Kind::integer: return "整数";
    case Kind::string: return "文字列";
    case Kind::global: return "名前";
    case Kind::tuple: return "タプル";
    case Kind::list: return "リスト";
    case Kind::dict: return "辞書";
    case Kind::object: return "オブジェクト";
    case Kind::storage: return "ストレージ";
    case Kind::tensor: return "テンソル";
    }
    return "?";
}

// Bytes from the file shown in a message: printable ASCII as it is, anything else as '?'.
std::string printable(std::string_view bytes) {
    std::string s(bytes.substr(0, 80));
    for (char& c : s)
        if (c < 0x20 || c > 0x7e) c = '?';
    return bytes.size() > 80 ? s + "…" : s;
}

bool is_name_char(char c, bool dot_allowed) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           (dot_allowed && c == '.');
}

bool all_name_chars(std::string_view s, bool dot_allowed) {
    if (s.empty()) return false;
    for (char c : s)
        if (!is_name_char(c, dot_allowed)) return false;
    return true;
}

// Why a tensor does not lie inside its storage, or an empty string when it does. Sizes and
// strides are checked against the storage before any product is formed, so nothing overflows.
std::string extent_problem(const TensorLocation& t) {
    if (t.storage_elements < 0 || t.storage_elements > kMaxStorageElements)
        return "ストレージの要素数 " + std::to_string(t.storage_elements) + " が範囲外です";
    if (t.shape.size() != t.strides.size() || t.shape.size() > static_cast<size_t>(kMaxTensorDims))
        return "次元数が " + std::to_string(t.shape.size()) + " です（上限 " + std::to_string(kMaxTensorDims) +
               "、大きさと歩幅の数は同じ）";
    if (t.offset < 0 || t.offset > t.storage_elements)
        return "開始位置 " + std::to_string(t.offset) + " がストレージの " + std::to_string(t.storage_elements) +
               " 要素の外です";
    int64_t elements = 1;
    for (size_t d = 0; d < t.shape.size(); ++d) {
        if (t.shape[d] < 0 || t.strides[d] < 0)
            return "大きさか歩幅が負です（次元 " + std::to_string(d) + "）";
        if (t.shape[d] != 0 && elements > t.storage_elements / t.shape[d])
            elements = t.storage_elements + 1;  // more than the storage holds; reported below
        else
            elements *= t.shape[d];
    }
    if (elements > t.storage_elements)
        return "要素数がストレージの " + std::to_string(t.storage_elements) + " 要素を超えています";
    if (elements == 0) return {};
    // Each size is at most storage_elements <= 2^26 and each stride < 2^31, so every term and
    // the sum of at most eight fit in int64.
    int64_t last = t.offset;
    for (size_t d = 0; d < t.shape.size(); ++d) {
        if (t.strides[d] > INT32_MAX) return "歩幅 " + std::to_string(t.strides[d]) + " が大きすぎます";
        last += (t.shape[d] - 1) * t.strides[d];
    }
    if (last >= t.storage_elements)
        return "最後の要素の位置 " + std::to_string(last) + " がストレージ data/" + t.storage_key + " の " +
               std::to_string(t.storage_elements) + " 要素を超えています";
    return {};
}

class Reader {
public:
    Reader(std::string_view pickle, const StorageSizes& storage_bytes)
        : in_(pickle), storage_bytes_(storage_bytes) {}

    Value run() {
        if (in_.size() > static_cast<size_t>(kMaxTensorTableBytes))
            throw TorchArchiveError("data.pkl が " + std::to_string(in_.size()) + " バイトあります（上限 " +
                                    std::to_string(kMaxTensorTableBytes) + " バイト）");
        for (bool first = true;; first = false) {
            op_pos_ = pos_;
            const uint8_t op = byte();
            if (first != (op == 0x80)) fail(first ? "先頭がプロトコル 2 の宣言ではありません" : "プロトコルの宣言が二度あります");
            switch (op) {
            case 0x80: {  // PROTO
                const uint8_t version = byte();
                if (version != 2) fail("プロトコル " + std::to_string(version) + " です（2 だけを読みます）");
                break;
            }
            case 'c': push(global()); break;  // GLOBAL
            case 'q': {                       // BINPUT
                const uint8_t i = byte();
                if (stack_.size() <= fence()) fail("メモに入れる値がありません");
                memo_[i] = stack_.back();
                memo_set_[i] = true;
                break;
            }
            case 'h': {  // BINGET
                const uint8_t i = byte();
                if (!memo_set_[i]) fail("メモ " + std::to_string(i) + " は空です");
                // A tuple holding a list would let build_intlist hand out the same list twice.
                if (can_change(memo_[i]))
                    fail(std::string("メモ ") + std::to_string(i) + " の" + kind_name(memo_[i].kind) +
                         "を共有しようとしています（変更できる値の共有は読みません）");
                push(memo_[i]);
                break;
            }
            case ')': push(make_sequence(Kind::tuple, {})); break;  // EMPTY_TUPLE
            case ']': push(make_sequence(Kind::list, {})); break;   // EMPTY_LIST
            case '}': push(make(Kind::dict)); break;                // EMPTY_DICT
            case '(':                                               // MARK
                if (marks_.size() >= kMaxMarks) fail("入れ子が深すぎます（MARK が " + std::to_string(kMaxMarks) + " を超えます）");
                marks_.push_back(stack_.size());
                break;
            case 't': push(make_sequence(Kind::tuple, pop_to_mark())); break;  // TUPLE
            case 'e': appends(); break;                                        // APPENDS
            case 'u': setitems(); break;                                       // SETITEMS
            case 'X': {                                                        // BINUNICODE
                const uint32_t n = le(4);
                Value v = make(Kind::string);
                v.node->text = std::string(take(n));
                push(std::move(v));
                break;
            }
            case 'K': push(integer(byte())); break;                              // BININT1
            case 'M': push(integer(le(2))); break;                               // BININT2
            case 'J': push(integer(static_cast<int32_t>(le(4)))); break;         // BININT
            case 'N': push(Value{}); break;                                      // NONE
            case 0x88: push(Value{Kind::boolean, 1, nullptr}); break;            // NEWTRUE
            case 0x89: push(Value{Kind::boolean, 0, nullptr}); break;            // NEWFALSE
            case 'Q': push(storage(pop())); break;                               // BINPERSID
            case 'R': {                                                          // REDUCE
                Value args = pop();
                Value callable = pop();
                push(reduce(callable, args));
                break;
            }
            case 0x81: {  // NEWOBJ
                Value args = pop();
                Value cls = pop();
                push(new_object(cls, args));
                break;
            }
            case 'b': build(pop()); break;  // BUILD
            case '.': {                     // STOP
                if (!marks_.empty() || stack_.size() != 1) fail("終わりの時点で値が 1 つだけ残っていません");
                if (pos_ != in_.size())
                    fail("STOP の後に " + std::to_string(in_.size() - pos_) + " バイト残っています");
                return std::move(stack_.back());
            }
            default: {
                char hex[8];
                std::snprintf(hex, sizeof hex, "0x%02x", op);
                fail(std::string("読めない命令 ") + hex + " です（TorchScript のテンソルの表が使う命令だけを読みます）");
            }
            }
        }
    }

private:
    [[noreturn]] void fail(const std::string& what) const {
        throw TorchArchiveError("data.pkl のバイト " + std::to_string(op_pos_) + ": " + what);
    }

    [[noreturn]] void truncated() const {
        throw TorchArchiveError("data.pkl が途中で終わっています（" + std::to_string(in_.size()) +
                                " バイト、バイト " + std::to_string(op_pos_) + " の命令の途中）");
    }

    std::string_view take(size_t n) {
        if (n > in_.size() - pos_) truncated();
        const std::string_view s = in_.substr(pos_, n);
        pos_ += n;
        return s;
    }
    uint8_t byte() { return static_cast<uint8_t>(take(1)[0]); }
    uint32_t le(size_t n) {
        const std::string_view s = take(n);
        uint32_t v = 0;
        for (size_t i = 0; i < n; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(s[i])) << (8 * i);
        return v;
    }
    std::string_view line() {
        const std::string_view rest = in_.substr(pos_, kMaxGlobalLine + 1);
        const size_t length = rest.find('\n');
        if (length == std::string_view::npos) {
            if (rest.size() <= kMaxGlobalLine) truncated();
            fail("GLOBAL の行が " + std::to_string(kMaxGlobalLine) + " バイトを超えます");
        }
        return take(length + 1).substr(0, length);
    }

    size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }
    void push(Value v) { stack_.push_back(std::move(v)); }
    Value pop() {
        if (stack_.size() <= fence()) fail("取り出す値がありません");
        Value v = std::move(stack_.back());
        stack_.pop_back();
        return v;
    }
    std::vector<Value> pop_to_mark() {
        if (marks_.empty()) fail("MARK がありません");
        const size_t mark = marks_.back();
        marks_.pop_back();
        std::vector<Value> items(std::make_move_iterator(stack_.begin() + static_cast<std::ptrdiff_t>(mark)),
                                 std::make_move_iterator(stack_.end()));
        stack_.resize(mark);
        return items;
    }
    // The value the next APPENDS / SETITEMS / BUILD changes: the top, above the current mark.
    Value& top(Kind kind, const char* op) {
        if (stack_.size() <= fence() || stack_.back().kind != kind)
            fail(std::string(op) + " の対象が" + kind_name(kind) + "ではありません");
        return stack_.back();
    }

    Value make(Kind kind) { return Value{kind, 0, std::make_shared<Node>()}; }
    static Value integer(int64_t n) { return Value{Kind::integer, n, nullptr}; }

    void deepen(Node& node, const Value& child) {
        node.depth = std::max(node.depth, depth_of(child) + 1);
        if (node.depth > kMaxNesting) fail("値の入れ子が深すぎます（上限 " + std::to_string(kMaxNesting) + "）");
    }

    Value make_sequence(Kind kind, std::vector<Value> items) {
        Value v = make(kind);
        for (const Value& item : items) {
            deepen(*v.node, item);
            v.node->holds_mutable = v.node->holds_mutable || can_change(item);
        }
        v.node->items = std::move(items);
        return v;
    }

    void appends() {
        std::vector<Value> items = pop_to_mark();
        Node& list = *top(Kind::list, "APPENDS").node;
        for (Value& item : items) {
            deepen(list, item);
            list.items.push_back(std::move(item));
        }
    }

    // String keys only: the tables hold attribute dictionaries and nothing else.
    void add_entries(Node& target, std::vector<Value> items) {
        if (items.size() % 2 != 0) fail("SETITEMS の値が奇数個です");
        for (size_t i = 0; i < items.size(); i += 2) {
            if (items[i].kind != Kind::string)
                fail(std::string("辞書のキーが") + kind_name(items[i].kind) + "です（文字列だけを読みます）");
            deepen(target, items[i + 1]);
            // The key's node may be shared through the memo: copy its text.
            if (!target.entries.emplace(items[i].node->text, std::move(items[i + 1])).second)
                fail("辞書に同じキー " + printable(items[i].node->text) + " が二度あります");
        }
    }

    // The items first: the dict lies below their mark, and until they are taken off the top is
    // the last of them (in one expression the order of the two would be the compiler's choice).
    void setitems() {
        std::vector<Value> items = pop_to_mark();
        add_entries(*top(Kind::dict, "SETITEMS").node, std::move(items));
    }

    Value global() {
        const std::string_view module = line();
        const std::string_view name = line();
        static constexpr struct {
            std::string_view module, name;
            Global what;
        } known[] = {
            {"torch._utils", "_rebuild_tensor_v2", Global::rebuild_tensor},
            {"torch", "FloatStorage", Global::float_storage},
            {"collections", "OrderedDict", Global::ordered_dict},
            {"torch.jit._pickle", "build_intlist", Global::build_intlist},
        };
        Value v = make(Kind::global);
        v.node->text = std::string(module) + "." + std::string(name);
        for (const auto& k : known)
            if (module == k.module && name == k.name) {
                v.number = static_cast<int64_t>(k.what);
                return v;
            }
        // The module classes TorchScript compiled into the archive (__torch__.<path> <Class>).
        if ((module == "__torch__" || module.starts_with("__torch__.")) && all_name_chars(module, true) &&
            all_name_chars(name, false)) {
            v.number = static_cast<int64_t>(Global::module_class);
            return v;
        }
        fail("知らない名前 " + printable(module) + "." + printable(name) +
             " です（TorchScript のテンソルの表が使う名前だけを読みます）");
    }

    static bool is_global(const Value& v, Global g) {
        return v.kind == Kind::global && v.number == static_cast<int64_t>(g);
    }

    // A persistent id ('storage', FloatStorage, key, 'cpu', elements) names an archive member.
    Value storage(const Value& pid) {
        const std::vector<Value>* f = pid.kind == Kind::tuple ? &pid.node->items : nullptr;
        if (!f || f->size() != 5 || (*f)[0].kind != Kind::string || (*f)[0].node->text != "storage" ||
            !is_global((*f)[1], Global::float_storage) || (*f)[2].kind != Kind::string ||
            (*f)[3].kind != Kind::string || (*f)[4].kind != Kind::integer)
            fail("永続 ID が ('storage', FloatStorage, キー, 'cpu', 要素数) の形ではありません");
        const std::string& key = (*f)[2].node->text;
        if (key.size() > kMaxStorageKey || !all_name_chars(key, false))
            fail("ストレージのキー " + printable(key) + " は英数字と _ の 32 文字以内ではありません");
        if ((*f)[3].node->text != "cpu") fail("ストレージの場所が " + printable((*f)[3].node->text) + " です（cpu だけを読みます）");
        const int64_t elements = (*f)[4].number;
        if (elements < 0 || elements > kMaxStorageElements)
            fail("ストレージ data/" + key + " の要素数 " + std::to_string(elements) + " が範囲外です");
        const std::optional<int64_t> bytes = storage_bytes_(key);
        if (!bytes) fail("ストレージ data/" + key + " がアーカイブにありません");
        if (*bytes != elements * 4)
            fail("ストレージ data/" + key + " は " + std::to_string(*bytes) + " バイトですが、表では " +
                 std::to_string(elements) + " 要素（" + std::to_string(elements * 4) + " バイト）です");
        Value v = make(Kind::storage);
        v.node->where.storage_key = key;
        v.node->where.storage_elements = elements;
        return v;
    }

    std::vector<int64_t> integers(const Value& v, const char* what) {
        if (v.kind != Kind::tuple || v.node->items.size() > static_cast<size_t>(kMaxTensorDims))
            fail(std::string("テンソルの") + what + "が " + std::to_string(kMaxTensorDims) + " 個以内の整数のタプルではありません");
        std::vector<int64_t> out;
        for (const Value& item : v.node->items) {
            if (item.kind != Kind::integer) fail(std::string("テンソルの") + what + "に整数でない値があります");
            out.push_back(item.number);
        }
        return out;
    }

    // _rebuild_tensor_v2(storage, offset, sizes, strides, requires_grad, backward_hooks)
    Value tensor(const std::vector<Value>& a) {
        if (a.size() != 6 || a[0].kind != Kind::storage || a[1].kind != Kind::integer ||
            a[4].kind != Kind::boolean || a[5].kind != Kind::dict || !a[5].node->entries.empty())
            fail("_rebuild_tensor_v2 の引数が (ストレージ, 開始位置, 大きさ, 歩幅, 真偽値, 空の辞書) ではありません");
        Value v = make(Kind::tensor);
        TensorLocation& t = v.node->where;
        t = a[0].node->where;
        t.offset = a[1].number;
        t.shape = integers(a[2], "大きさ");
        t.strides = integers(a[3], "歩幅");
        if (const std::string problem = extent_problem(t); !problem.empty())
            fail("テンソルがストレージ data/" + t.storage_key + " に収まりません: " + problem);
        return v;
    }

    Value reduce(const Value& callable, const Value& args) {
        if (args.kind != Kind::tuple) fail("REDUCE の引数がタプルではありません");
        const std::vector<Value>& a = args.node->items;
        if (is_global(callable, Global::rebuild_tensor)) return tensor(a);
        if (is_global(callable, Global::ordered_dict)) {
            if (!a.empty()) fail("OrderedDict に引数があります");
            return make(Kind::dict);
        }
        if (is_global(callable, Global::build_intlist)) {
            if (a.size() != 1 || a[0].kind != Kind::list) fail("build_intlist の引数がリスト 1 つではありません");
            for (const Value& item : a[0].node->items)
                if (item.kind != Kind::integer) fail("build_intlist のリストに整数でない値があります");
            // The list itself, not a copy: the memo never hands out a tuple that holds a list.
            return a[0];
        }
        std::string what = std::string("REDUCE で呼べない") + kind_name(callable.kind);
        if (callable.kind == Kind::global) what.append(" ").append(printable(callable.node->text));
        fail(what + " です");
    }

    Value new_object(const Value& cls, const Value& args) {
        if (!is_global(cls, Global::module_class)) fail("NEWOBJ の対象が __torch__ のクラスではありません");
        if (args.kind != Kind::tuple || !args.node->items.empty()) fail("NEWOBJ の引数が空のタプルではありません");
        Value v = make(Kind::object);
        v.node->text = cls.node->text;
        return v;
    }

    void build(Value state) {
        Node& object = *top(Kind::object, "BUILD").node;
        if (object.built) fail("オブジェクトの属性が二度設定されています");
        if (state.kind != Kind::dict) fail(std::string("BUILD の状態が") + kind_name(state.kind) + "です（辞書だけを読みます）");
        object.built = true;
        for (auto& [name, value] : state.node->entries) deepen(object, value);
        object.entries = std::move(state.node->entries);
    }

    std::string_view in_;
    const StorageSizes& storage_bytes_;
    size_t pos_ = 0;
    size_t op_pos_ = 0;  // where the current opcode starts, for messages
    std::vector<Value> stack_;
    std::vector<size_t> marks_;
    std::array<Value, 256> memo_;
    std::array<bool, 256> memo_set_{};
};

// Depth is bounded by kMaxNesting, so the recursion is too.
void collect(const Node& object, const std::string& prefix, std::map<std::string, TensorLocation>& out) {
    for (const auto& [name, value] : object.entries) {
        if (value.kind != Kind::object && value.kind != Kind::tensor) continue;
        const std::string path = prefix + name;
        if (path.size() > kMaxTensorName)
            throw TorchArchiveError("data.pkl の属性の名前が長すぎます（" + std::to_string(path.size()) + " バイト）");
        if (value.kind == Kind::object)
            collect(*value.node, path + ".", out);
        else if (!out.emplace(path, value.node->where).second)
            throw TorchArchiveError("data.pkl にテンソル " + printable(path) + " が二度あります");
    }
}

}  // namespace

std::map<std::string, TensorLocation> read_tensor_table(std::string_view pickle,
                                                        const StorageSizes& storage_bytes) {
    const Value root = Reader(pickle, storage_bytes).run();
    if (root.kind != Kind::object)
        throw TorchArchiveError(std::string("data.pkl の中身が") + kind_name(root.kind) + "です（モジュールが必要です）");
    std::map<std::string, TensorLocation> tensors;
    collect(*root.node, "", tensors);
    return tensors;
}

std::vector<float> gather_tensor(const TensorLocation& t, std::string_view storage) {
    if (const std::string problem = extent_problem(t); !problem.empty())
        throw TorchArchiveError("テンソルがストレージ data/" + t.storage_key + " に収まりません: " + problem);
    if (storage.size() != static_cast<size_t>(t.storage_elements) * 4)
        throw TorchArchiveError("ストレージ data/" + t.storage_key + " は " + std::to_string(storage.size()) +
                                " バイトですが、" + std::to_string(t.storage_elements * 4) + " バイトのはずです");
    int64_t count = 1;
    for (int64_t s : t.shape) count *= s;  // at most storage_elements (extent_problem)
    std::vector<float> out(static_cast<size_t>(count));
    if (count == 0) return out;
    if (t.shape.empty()) {
        std::memcpy(out.data(), storage.data() + 4 * t.offset, 4);
        return out;
    }
    // Walks the index in row-major order; the innermost dimension is copied in one loop.
    const size_t dims = t.shape.size();
    const int64_t inner = t.shape[dims - 1];
    const int64_t inner_stride = t.strides[dims - 1];
    std::vector<int64_t> index(dims, 0);
    for (int64_t done = 0; done < count; done += inner) {
        int64_t at = t.offset;
        for (size_t d = 0; d + 1 < dims; ++d) at += index[d] * t.strides[d];
        for (int64_t i = 0; i < inner; ++i)
            std::memcpy(&out[static_cast<size_t>(done + i)], storage.data() + 4 * (at + i * inner_stride), 4);
        for (size_t d = dims - 1; d-- > 0;) {
            if (++index[d] < t.shape[d]) break;
            index[d] = 0;
        }
    }
    return out;
}

}  // namespace olvadin::speech::vad
