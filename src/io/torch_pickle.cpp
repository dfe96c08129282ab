#include "tovra/io/torch_pickle.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovra::io {
namespace {

// The opcodes of pickle protocol 2 that LibTorch's unpickler or Python's torch.save use.
namespace op {
constexpr char kMark = '(', kStop = '.', kBinInt = 'J', kBinInt1 = 'K', kBinInt2 = 'M', kNone = 'N',
               kBinPersId = 'Q', kReduce = 'R', kBinUnicode = 'X', kAppend = 'a', kBuild = 'b', kGlobal = 'c',
               kDict = 'd', kEmptyDict = '}', kAppends = 'e', kBinGet = 'h', kLongBinGet = 'j', kList = 'l',
               kEmptyList = ']', kBinPut = 'q', kLongBinPut = 'r', kSetItem = 's', kTuple = 't',
               kEmptyTuple = ')', kSetItems = 'u', kBinFloat = 'G';
constexpr unsigned char kProto = 0x80, kNewObj = 0x81, kTuple1 = 0x85, kTuple2 = 0x86, kTuple3 = 0x87,
                        kNewTrue = 0x88, kNewFalse = 0x89, kLong1 = 0x8a;
}  // namespace op

// What the walker needs to know of an object: the rewrites and the checks depend on it.
// A storage type (torch.FloatStorage, …) and the tuple that names a tensor's storage
// ("storage", type, key, location, size) are told apart because LibTorch reads the type
// as a number it indexes tables with: anything else there would read outside them.
enum class Kind : uint8_t { Other, List, Dict, OrderedDictClass, OrderedDict, EmptyTuple, StorageType, StorageId };

bool is_dict(Kind k) { return k == Kind::Dict || k == Kind::OrderedDict; }
bool is_container(Kind k) { return k == Kind::List || is_dict(k); }

struct Entry {
  std::size_t start = 0;       // where the bytes that made it begin in the output
  std::size_t memo_start = 0;  // the memo's size when they began
  Kind kind = Kind::Other;
  int depth = 1;               // how deep objects nest in it
  uint64_t weight = 1;         // objects in it, each shared one counted wherever it appears
  bool fetched = false;        // read from the memo: the object is complete and shared
  std::vector<uint32_t> memo_ids;
};

struct Frame {
  std::size_t mark = 0;
  std::size_t memo_start = 0;
  std::vector<Entry> items;
};

struct MemoSlot {
  Kind kind = Kind::Other;
  int depth = 1;
  uint64_t weight = 1;
  bool usable = true;  // false once the bytes that stored it were dropped
  bool open = false;   // a container still on the stack, being filled
};

class Walker {
 public:
  explicit Walker(std::string_view in) : in_(in) { out_.reserve(in.size() + 64); }

  std::string run() {
    if (in_.size() < 2 || static_cast<unsigned char>(in_[0]) != op::kProto) {
      fail_at(0, "it does not start with a pickle PROTO opcode");
    }
    const int protocol = static_cast<unsigned char>(in_[1]);
    if (protocol != 2) {
      throw std::runtime_error("its pickle is of protocol " + std::to_string(protocol) +
                               "; tovra reads protocol 2, torch.save's default");
    }
    out_.append(in_.substr(0, 2));
    pos_ = 2;
    frames_.push_back(Frame{});
    while (true) {
      op_pos_ = pos_;
      if (pos_ >= in_.size()) fail("it ends before its STOP opcode");
      op_out_ = out_.size();
      const unsigned char code = static_cast<unsigned char>(in_[pos_++]);
      if (step(code)) return std::move(out_);
    }
  }

 private:
  [[noreturn]] void fail_at(std::size_t at, const std::string& what) const {
    throw std::runtime_error("damaged pickle at byte " + std::to_string(at) + ": " + what);
  }
  [[noreturn]] void fail(const std::string& what) const { fail_at(op_pos_, what); }

  std::string_view take(std::size_t n) {
    if (in_.size() - pos_ < n) fail("an opcode's argument runs past the end");
    const std::string_view bytes = in_.substr(pos_, n);
    pos_ += n;
    return bytes;
  }
  uint32_t take_u32() {
    const std::string_view b = take(4);
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[static_cast<std::size_t>(i)]);
    return v;
  }
  std::string_view take_line() {
    const std::size_t end = in_.find('\n', pos_);
    if (end == std::string_view::npos || end - pos_ > 256) fail("a GLOBAL's name is not a line");
    const std::string_view line = in_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return line;
  }

  std::vector<Entry>& items() { return frames_.back().items; }
  void need(std::size_t n, const char* name) {
    if (items().size() < n) {
      fail(std::string(name) + " needs " + std::to_string(n) + " object" + (n == 1 ? "" : "s") +
           " on the stack");
    }
  }
  Entry fresh(Kind kind = Kind::Other, int depth = 1, uint64_t weight = 1) const {
    Entry e;
    e.start = op_out_;
    e.memo_start = memo_.size();
    e.kind = kind;
    e.depth = depth;
    e.weight = weight;
    return e;
  }
  // Bounds on what the value can cost whoever walks it: its nesting (walks that recurse) and
  // its size as a tree (a memo can share one object many times, doubling at every level).
  void check_bounds(const Entry& e) const {
    if (e.depth > kMaxPickleDepth) fail("objects nest deeper than " + std::to_string(kMaxPickleDepth) + " levels");
    if (e.weight > kMaxPickleObjects) fail("it expands to more than " + std::to_string(kMaxPickleObjects) + " objects");
  }
  void push(Entry e) {
    check_bounds(e);
    items().push_back(std::move(e));
  }
  static uint64_t total(const std::vector<Entry>& entries) {
    uint64_t w = 0;
    for (const Entry& e : entries) w += e.weight;  // each at most kMaxPickleObjects: no overflow
    return w;
  }
  // Takes the top object off the stack: it now lives inside another object (or nowhere).
  Entry pop() {
    Entry e = std::move(items().back());
    items().pop_back();
    for (const uint32_t id : e.memo_ids) memo_[id].open = false;
    return e;
  }
  Frame pop_frame(const char* name) {
    if (frames_.size() < 2) fail(std::string(name) + " without a MARK before it");
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    for (const Entry& e : f.items) {
      for (const uint32_t id : e.memo_ids) memo_[id].open = false;
    }
    return f;
  }
  static int deepest(const std::vector<Entry>& entries) {
    int d = 0;
    for (const Entry& e : entries) d = std::max(d, e.depth);
    return d;
  }
  // The container below the frame just closed (or below the top `above` objects) gets
  // items: it must be of the kind the opcode fills, and not one read from the memo (an
  // object complete before, which adding to could make a cycle).
  Entry& fill_target(std::size_t above, bool dict, const char* name) {
    if (items().size() < above + 1) fail(std::string(name) + " with nothing to add to");
    Entry& target = items()[items().size() - 1 - above];
    if (dict ? !is_dict(target.kind) : target.kind != Kind::List) {
      fail(std::string(name) + " adds to something that is not a " + (dict ? "dict" : "list"));
    }
    if (target.fetched) fail(std::string(name) + " adds to an object it already completed");
    return target;
  }
  void grow(Entry& target, int inner_depth, uint64_t inner_weight) {
    target.depth = std::max(target.depth, inner_depth + 1);
    target.weight += inner_weight;
    check_bounds(target);
    for (const uint32_t id : target.memo_ids) {
      memo_[id].depth = target.depth;
      memo_[id].weight = target.weight;
    }
  }
  // Drops the output from `entry` on; what the memo stored there can no longer be read.
  void drop(const Entry& entry) {
    out_.erase(entry.start);
    for (std::size_t id = entry.memo_start; id < memo_.size(); ++id) memo_[id].usable = false;
  }
  void emit(std::size_t from) { out_.append(in_.substr(from, pos_ - from)); }

  void memo_put(uint32_t id) {
    need(1, "a memo store");
    if (id != memo_.size()) {
      fail("it stores object " + std::to_string(id) + " where the next is " + std::to_string(memo_.size()));
    }
    Entry& top = items().back();
    MemoSlot slot;
    slot.kind = top.kind;
    slot.depth = top.depth;
    slot.weight = top.weight;
    slot.open = is_container(top.kind) && !top.fetched;
    memo_.push_back(slot);
    top.memo_ids.push_back(id);
    // The OrderedDict class never reaches LibTorch, nor does its place in the memo.
    if (top.kind != Kind::OrderedDictClass) emit(op_pos_);
  }
  void memo_get(uint32_t id) {
    if (id >= memo_.size()) fail("it refers to object " + std::to_string(id) + ", which it never stored");
    const MemoSlot& slot = memo_[id];
    if (!slot.usable) fail("it refers to object " + std::to_string(id) + ", stored in a part tovra drops");
    if (slot.open) fail("it refers to object " + std::to_string(id) + " inside itself");
    Entry e = fresh(slot.kind, slot.depth, slot.weight);
    e.fetched = true;
    if (slot.kind != Kind::OrderedDictClass) emit(op_pos_);
    push(std::move(e));
  }

  bool step(unsigned char code) {
    switch (code) {
      case op::kStop:
        if (frames_.size() != 1) fail("a MARK is never closed");
        if (items().size() != 1 || items().back().kind == Kind::OrderedDictClass) {
          fail("it leaves " + std::to_string(items().size()) + " objects where one is expected");
        }
        out_.push_back(op::kStop);
        return true;
      case op::kMark:
        frames_.push_back(Frame{op_out_, memo_.size(), {}});
        emit(op_pos_);
        break;
      case op::kNone:
      case op::kNewTrue:
      case op::kNewFalse:
        emit(op_pos_);
        push(fresh());
        break;
      case op::kBinInt1:
      case op::kBinInt2:
      case op::kBinInt:
      case op::kBinFloat:
        take(code == op::kBinInt1 ? 1 : code == op::kBinInt2 ? 2 : code == op::kBinInt ? 4 : 8);
        emit(op_pos_);
        push(fresh());
        break;
      case op::kLong1: {
        // Python writes the fewest bytes that hold the value; LibTorch reads eight.
        const std::size_t n = static_cast<unsigned char>(take(1)[0]);
        if (n > 8) fail("an integer wider than 64 bits");
        const std::string_view bytes = take(n);
        char wide[8];
        const char sign = (n > 0 && (static_cast<unsigned char>(bytes[n - 1]) & 0x80)) ? '\xff' : '\0';
        std::fill(wide, wide + 8, sign);
        std::copy(bytes.begin(), bytes.end(), wide);
        out_.push_back(static_cast<char>(op::kLong1));
        out_.push_back('\x08');
        out_.append(wide, 8);
        push(fresh());
        break;
      }
      case op::kBinUnicode:
        take(take_u32());
        emit(op_pos_);
        push(fresh());
        break;
      case op::kGlobal: {
        const std::string_view module = take_line();
        const std::string_view name = take_line();
        if (module == "collections" && name == "OrderedDict") {
          push(fresh(Kind::OrderedDictClass));
        } else {
          const bool storage = module == "torch" && name.size() > 7 && name.substr(name.size() - 7) == "Storage";
          emit(op_pos_);
          push(fresh(storage ? Kind::StorageType : Kind::Other));
        }
        break;
      }
      case op::kBinPut:
      case op::kBinGet: {
        const uint32_t id = static_cast<unsigned char>(take(1)[0]);
        code == op::kBinPut ? memo_put(id) : memo_get(id);
        break;
      }
      case op::kLongBinPut:
      case op::kLongBinGet: {
        const uint32_t id = take_u32();
        code == op::kLongBinPut ? memo_put(id) : memo_get(id);
        break;
      }
      case op::kEmptyTuple:
      case op::kEmptyList:
      case op::kEmptyDict:
        emit(op_pos_);
        push(fresh(code == op::kEmptyTuple ? Kind::EmptyTuple : code == op::kEmptyList ? Kind::List : Kind::Dict));
        break;
      case op::kTuple:
      case op::kList:
      case op::kDict: {
        const char* name = code == op::kTuple ? "TUPLE" : code == op::kList ? "LIST" : "DICT";
        Frame f = pop_frame(name);
        if (code == op::kDict && f.items.size() % 2 != 0) fail("DICT of an odd number of keys and values");
        Entry e;
        e.start = f.mark;
        e.memo_start = f.memo_start;
        if (code == op::kTuple) {
          const bool storage_id = f.items.size() == 5 && f.items[1].kind == Kind::StorageType;
          e.kind = f.items.empty() ? Kind::EmptyTuple : storage_id ? Kind::StorageId : Kind::Other;
        } else {
          e.kind = code == op::kList ? Kind::List : Kind::Dict;
        }
        e.depth = deepest(f.items) + 1;
        e.weight = total(f.items) + 1;
        emit(op_pos_);
        push(std::move(e));
        break;
      }
      case op::kTuple1:
      case op::kTuple2:
      case op::kTuple3: {
        const std::size_t n = code - op::kTuple1 + 1;
        need(n, "TUPLE1/2/3");
        std::vector<Entry> parts;
        for (std::size_t i = 0; i < n; ++i) parts.push_back(pop());
        Entry e;
        e.start = parts.back().start;
        e.memo_start = parts.back().memo_start;
        e.depth = deepest(parts) + 1;
        e.weight = total(parts) + 1;
        emit(op_pos_);
        push(std::move(e));
        break;
      }
      case op::kAppends:
      case op::kSetItems: {
        const bool dict = code == op::kSetItems;
        Frame f = pop_frame(dict ? "SETITEMS" : "APPENDS");
        if (dict && f.items.size() % 2 != 0) fail("SETITEMS of an odd number of keys and values");
        grow(fill_target(0, dict, dict ? "SETITEMS" : "APPENDS"), deepest(f.items), total(f.items));
        emit(op_pos_);
        break;
      }
      case op::kAppend:
      case op::kSetItem: {
        // One entry: LibTorch knows only the many-entry forms, so a MARK goes before it.
        const bool dict = code == op::kSetItem;
        const std::size_t n = dict ? 2 : 1;
        need(n + 1, dict ? "SETITEM" : "APPEND");
        Entry& target = fill_target(n, dict, dict ? "SETITEM" : "APPEND");
        const std::size_t first = items()[items().size() - n].start;
        int inner = 0;
        uint64_t weight = 0;
        for (std::size_t i = items().size() - n; i < items().size(); ++i) {
          inner = std::max(inner, items()[i].depth);
          weight += items()[i].weight;
        }
        grow(target, inner, weight);
        for (std::size_t i = 0; i < n; ++i) pop();
        out_.insert(first, 1, op::kMark);
        out_.push_back(dict ? op::kSetItems : op::kAppends);
        break;
      }
      case op::kReduce: {
        need(2, "REDUCE");
        Entry args = pop();
        Entry callable = pop();
        if (callable.kind == Kind::OrderedDictClass) {
          if (args.kind != Kind::EmptyTuple) fail("an OrderedDict made from arguments");
          drop(args);
          out_.push_back(op::kEmptyDict);
          Entry e;
          e.start = callable.start;
          e.memo_start = callable.memo_start;
          e.kind = Kind::OrderedDict;
          push(std::move(e));
        } else {
          emit(op_pos_);
          Entry e;
          e.start = callable.start;
          e.memo_start = callable.memo_start;
          e.depth = std::max(callable.depth, args.depth + 1);
          e.weight = callable.weight + args.weight;
          push(std::move(e));
        }
        break;
      }
      case op::kBuild: {
        need(2, "BUILD");
        Entry state = pop();
        Entry& object = items().back();
        if (object.kind == Kind::OrderedDict && !object.fetched) {
          // The attributes of a dict (a state dict's _metadata): LibTorch has no place for them.
          drop(state);
        } else {
          emit(op_pos_);
          object.kind = Kind::Other;
          grow(object, state.depth, state.weight);
        }
        break;
      }
      case op::kNewObj: {
        need(2, "NEWOBJ");
        Entry args = pop();
        Entry cls = pop();
        Entry e;
        e.start = cls.start;
        e.memo_start = cls.memo_start;
        e.depth = std::max(cls.depth, args.depth + 1);
        e.weight = cls.weight + args.weight;
        emit(op_pos_);
        push(std::move(e));
        break;
      }
      case op::kBinPersId: {
        need(1, "BINPERSID");
        if (items().back().kind != Kind::StorageId) {
          fail("a storage is named by something other than (\"storage\", type, key, location, size)");
        }
        Entry id = pop();
        Entry e;
        e.start = id.start;
        e.memo_start = id.memo_start;
        e.weight = id.weight;
        emit(op_pos_);
        push(std::move(e));
        break;
      }
      default: {
        static const char* hex = "0123456789abcdef";
        fail(std::string("opcode 0x") + hex[code >> 4] + hex[code & 15] + ", which tovra's reader does not know");
      }
    }
    return false;
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  std::size_t op_pos_ = 0;  // where the current opcode starts in the input
  std::size_t op_out_ = 0;  // and where its bytes go in the output
  std::string out_;
  std::vector<Frame> frames_;
  std::vector<MemoSlot> memo_;
};

}  // namespace

std::string normalise_torch_pickle(std::string_view pickle) { return Walker(pickle).run(); }

}  // namespace tovra::io
