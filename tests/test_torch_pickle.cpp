// The pickle inside torch.save archives: damaged ones refused before LibTorch's unpickler
// sees them, Python's forms read, tensors kept inside the bytes that hold them.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <caffe2/serialize/inline_container.h>
#include <torch/serialize.h>

#include <sys/resource.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "support.h"
#include "targets.h"
#include "tovra/io/torch_pickle.h"
#include "tovra/io/weights.h"

namespace {

namespace fs = std::filesystem;
using tovra::io::normalise_torch_pickle;

using namespace std::string_literals;
using Records = std::vector<std::pair<std::string, std::string>>;

// Wraps the pickle and its storage records in an archive and reads that with the library's own
// entry point. "the archive" is the name the reader puts into its messages, and the damaged-pickle
// test looks for it there.
c10::IValue read_archive(const std::string& pickle, const Records& records = {}) {
  return tovra::io::ivalue_from_bytes(tovra::fuzz::torch_archive(pickle, records), "the archive");
}

// Turns a refusal into its message. A body that throws nothing gives "no error", so a missing
// refusal shows up as a failed substring search with a readable text. Something thrown that is not
// a std::exception passes through and fails the test.
std::string error_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// Printing the value lets nested lists and dicts be compared as one string, including the order of
// a dict's entries.
std::string text(const c10::IValue& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// BINPUT stores the top of the stack in the memo under a one-byte index, so ids must stay within 0
// to 255. The index is appended as a char rather than through a C string, which keeps id 0:
// memo(0) is two bytes, 'q' and NUL.
std::string memo(int id) { return std::string("q") + static_cast<char>(id); }
// BINGET, the counterpart of memo(): pushes the object stored under that one-byte index.
std::string fetch(int id) { return std::string("h") + static_cast<char>(id); }

TEST(TorchPickle, DamagedPicklesAreRefusedSayingWhereAndWhat) {
  std::string deep = "\x80\x02";
  // 300 empty lists are pushed, then 299 APPENDs fold each into the one below. One list remains at
  // STOP, so the pickle is well formed and its depth of 300 is all there is to refuse.
  for (int i = 0; i < 300; ++i) deep += ']';
  for (int i = 0; i < 299; ++i) deep += 'a';
  deep += '.';
  // A memo can share one object twice at every level: 2^25 objects from 150 bytes.
  std::string wide = std::string("\x80\x02K\x01") + memo(0);
  // Each round builds a tuple of the previous object taken twice and stores it under the next
  // index. Level n therefore holds the first number 2^n times: level 25 stands for 33554432 of
  // them, beyond the limit of 16777216.
  for (int i = 0; i < 25; ++i) wide += "(" + fetch(i) + fetch(i) + "t" + memo(i + 1);
  wide += '.';
  // Byte positions count from the start of the pickle, where PROTO takes bytes 0 and 1: in "REDUCE
  // on one object" the number takes 2 and 3, so REDUCE is at 4. Objects below an open MARK do not
  // count as operands, which is why "REDUCE across a MARK" fails with two numbers pushed. Literals
  // are split where an opcode letter such as b would be read as another digit of the hex escape
  // before it, and literals containing NUL bytes need the s suffix or they would end there.
  const struct {
    const char* name;
    std::string pickle;
    // A part of the expected message, not the whole of it.
    const char* message;
  } cases[] = {
      {"no PROTO", "K\x01.", "at byte 0: it does not start with a pickle PROTO opcode"},
      {"protocol 4", "\x80\x04K\x01."s, "its pickle is of protocol 4; tovra reads protocol 2"},
      {"no STOP", "\x80\x02K\x01", "at byte 4: it ends before its STOP opcode"},
      {"REDUCE on one object", "\x80\x02K\x01R.", "at byte 4: REDUCE needs 2 objects on the stack"},
      {"REDUCE across a MARK", "\x80\x02K\x01(K\x01R.", "at byte 7: REDUCE needs 2 objects"},
      {"BUILD on nothing", "\x80\x02" "b.", "at byte 2: BUILD needs 2 objects"},
      {"BINPERSID on nothing", "\x80\x02Q.", "BINPERSID needs 1 object on the stack"},
      // LibTorch would index its type tables with 200.
      {"storage of no type", "\x80\x02(X\x07\x00\x00\x00storageK\xc8X\x01\x00\x00\x00" "0X\x03\x00\x00\x00" "cpuK\x01tQ."s,
       "a storage is named by something other than (\"storage\", type, key, location, size)"},
      {"odd SETITEMS", "\x80\x02}(K\x01u.", "at byte 6: SETITEMS of an odd number of keys and values"},
      {"SETITEMS into a list", "\x80\x02](K\x01K\x02u.", "SETITEMS adds to something that is not a dict"},
      {"APPEND to a number", "\x80\x02K\x01K\x02" "a.", "APPEND adds to something that is not a list"},
      {"TUPLE without a MARK", "\x80\x02K\x01t.", "at byte 4: TUPLE without a MARK before it"},
      {"MARK never closed", "\x80\x02(K\x01.", "at byte 5: a MARK is never closed"},
      {"two objects left", "\x80\x02K\x01K\x02.", "it leaves 2 objects where one is expected"},
      {"memo index of four billion", "\x80\x02K\x01r\xff\xff\xff\xff.",
       "it stores object 4294967295 where the next is 0"},
      {"memo never stored", "\x80\x02h\x05.", "it refers to object 5, which it never stored"},
      {"list inside itself", "\x80\x02]" + memo(0) + fetch(0) + "a.", "it refers to object 0 inside itself"},
      {"adds to a completed list", "\x80\x02](]" + memo(0) + "l" + fetch(0) + "K\x01" "a.",
       "APPEND adds to an object it already completed"},
      {"nested 300 deep", deep, "objects nest deeper than 256 levels"},
      {"shared 2^25 times", wide, "it expands to more than 16777216 objects"},
      {"LONG1 of nine bytes", "\x80\x02\x8a\x09"s + std::string(9, '\1') + ".",
       "an integer wider than 64 bits"},
      {"string past the end", "\x80\x02X\x10\x00\x00\x00"s "abc",
       "an opcode's argument runs past the end"},
      {"GLOBAL without its lines", "\x80\x02" "ctorch", "a GLOBAL's name is not a line"},
      {"opcode LibTorch lacks", "\x80\x02K\x01" "0.", "at byte 4: opcode 0x30, which tovra's reader does not know"},
      {"OrderedDict from arguments", "\x80\x02" "ccollections\nOrderedDict\n(K\x01tR.",
       "an OrderedDict made from arguments"},
      {"object kept in dropped attributes",
       "\x80\x02" "ccollections\nOrderedDict\n)R}" + memo(0) + "b" + fetch(0) + "0.",
       "it refers to object 0, stored in a part tovra drops"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The normaliser is called on the bare pickle first, so that its own message is checked apart
    // from the archive around it.
    const std::string message = error_of([&] { normalise_torch_pickle(c.pickle); });
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    // Through a whole archive: one line naming what was read, never a crash.
    const std::string through = error_of([&] { read_archive(c.pickle); });
    // rfind with position 0 can match at the start alone, so this asks for a prefix.
    EXPECT_EQ(through.rfind("cannot read the archive: ", 0), 0u) << through;
    // LibTorch's exceptions can carry a backtrace of many lines in what(); this keeps one from
    // reaching the user.
    EXPECT_EQ(through.find('\n'), std::string::npos) << through;
  }
}

TEST(TorchPickle, PythonsFormsReadAsLibTorchsOwn) {
  // GLOBAL takes two arguments, module and name, each ended by a newline. Both newlines belong to
  // the opcode.
  const std::string od = "ccollections\nOrderedDict\n";
  // LONG1 holds a byte count and then a little-endian two's complement number. Six bytes ending in
  // 01 give 2^40; five bytes ending in fe give -2 × 2^32 = -8589934592; no bytes at all mean 0. In
  // the first case the expected value has no trace of _metadata: the attributes set by BUILD are
  // dropped.
  const struct {
    const char* name;
    std::string pickle;
    std::string value;
  } cases[] = {
      // OrderedDict() with two entries, then its _metadata set by BUILD, as state_dict() saves.
      {"OrderedDict with attributes",
       "\x80\x02" + od + memo(0) + ")R" + memo(1) + "(X\x01\x00\x00\x00"s "aK\x01X\x01\x00\x00\x00"s "bK\x02u}" +
           memo(2) + "X\x09\x00\x00\x00_metadata"s + fetch(0) + ")R(X\x00\x00\x00\x00}X\x07\x00\x00\x00"s +
           "versionK\x01su" "sb.",
       "{a: 1, b: 2}"},
      {"SETITEM", "\x80\x02}X\x01\x00\x00\x00kK\x05s."s, "{k: 5}"},
      {"APPEND", "\x80\x02]K\x07" "a.", "[7]"},
      {"the OrderedDict class from the memo", "\x80\x02(" + od + memo(0) + ")R" + fetch(0) + ")Rl.", "[{}, {}]"},
      {"LONG1 of six bytes", "\x80\x02\x8a\x06\x00\x00\x00\x00\x00\x01."s, "1099511627776"},
      {"negative LONG1 of five bytes", "\x80\x02\x8a\x05\x00\x00\x00\x00\xfe."s, "-8589934592"},
      {"LONG1 of no bytes", "\x80\x02\x8a\x00."s, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(read_archive(c.pickle)), c.value);
  }
}

TEST(TorchPickle, RealPythonStateDictsReadInTheirOrder) {
  // data.pkl of torch.save(nn.Sequential(nn.Linear(2, 3), nn.BatchNorm1d(3)).state_dict())
  // and of a checkpoint around it, written by Python's torch 1.13.
  const fs::path folder = fs::path(TOVRA_SOURCE_DIR) / "tests" / "fuzz" / "torch_pickle";
  // The stored files hold the pickle alone, so the storages it names, keys "0" to "6", are made up
  // here.
  auto read = [&](const char* name) {
    std::ifstream in(folder / name, std::ios::binary);
    const std::string pickle((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Records records;
    for (int i = 0; i < 7; ++i) {
      // Sizes follow the state dict's order: 24 bytes are the six floats of the 3 × 2 weight, 8
      // bytes the single int64 of num_batches_tracked, and 12 bytes three floats. A record too
      // short for its storage would be refused.
      const int bytes = i == 6 ? 8 : i == 0 ? 24 : 12;
      std::string record(static_cast<std::size_t>(bytes), '\0');
      // Filler: each four bytes get their own offset as an int. The test checks names, shapes and
      // types, not these values.
      for (int b = 0; b < bytes; b += 4) std::memcpy(&record[static_cast<std::size_t>(b)], &b, 4);
      records.emplace_back(std::to_string(i), record);
    }
    return read_archive(pickle, records);
  };
  const std::vector<std::string> names = {"0.weight",     "0.bias",        "1.weight",
                                          "1.bias",       "1.running_mean", "1.running_var",
                                          "1.num_batches_tracked"};
  const tovra::io::StateDict state = tovra::io::state_dict_from_ivalue(read("python_state_dict.pkl"), "state");
  // Compares the sequence, so a reader that sorted or hashed the keys would fail here.
  EXPECT_EQ(state.keys(), names);
  EXPECT_EQ(state["0.weight"].sizes(), (std::vector<int64_t>{3, 2}));
  EXPECT_EQ(state["1.num_batches_tracked"].scalar_type(), torch::kLong);
  const auto checkpoint = read("python_checkpoint.pkl").toGenericDict();
  EXPECT_EQ(tovra::io::state_dict_from_ivalue(checkpoint.at("model"), "model").keys(), names);
  // Both integers lie outside 32 bits, so Python's pickler writes them as LONG1.
  EXPECT_EQ(checkpoint.at("step").toInt(), int64_t{1} << 40);
  EXPECT_EQ(checkpoint.at("offset").toInt(), -(int64_t{1} << 33));
  // Python's pickler writes a list of one item with APPEND instead of a MARK and APPENDS.
  EXPECT_EQ(text(checkpoint.at("names")), "[only]");
}

TEST(TorchPickle, TovrasOwnPicklesPassUnchanged) {
  // Values of type Any let one dict mix tensors, lists, tuples, None and a nested dict, so that a
  // single pickle exercises many of the pickler's forms.
  c10::impl::GenericDict dict(c10::StringType::get(), c10::AnyType::get());
  dict.insert("weights", torch::arange(6, torch::kFloat).reshape({2, 3}));
  dict.insert("same tensor again", dict.at("weights"));
  dict.insert("ints", c10::List<int64_t>({1, -(int64_t{1} << 40), int64_t{1} << 62}));
  dict.insert("pair", c10::ivalue::Tuple::create({c10::IValue(0.25), c10::IValue("text")}));
  dict.insert("flags", c10::List<bool>({true, false}));
  dict.insert("none", c10::IValue());
  c10::impl::GenericDict inner(c10::StringType::get(), c10::AnyType::get());
  inner.insert("n", int64_t{3});
  dict.insert("inner", inner);
  const std::vector<char> bytes = torch::pickle_save(dict);
  // LibTorch's pickler writes a tensor's (unused) hooks as Python does, as OrderedDict():
  // that alone becomes an empty dict; what is read is what LibTorch's own reader reads.
  const c10::IValue ours = tovra::io::ivalue_from_bytes(bytes, "tovra's pickle");
  // LibTorch's reader takes the same bytes without the normaliser and serves as the reference.
  const c10::IValue libtorchs = torch::pickle_load(bytes);
  EXPECT_EQ(text(ours), text(libtorchs));
  EXPECT_TRUE(torch::equal(ours.toGenericDict().at("weights").toTensor(), dict.at("weights").toTensor()));
  std::istringstream archive(std::string(bytes.begin(), bytes.end()));
  caffe2::serialize::PyTorchStreamReader reader(&archive);
  const auto [data, size] = reader.getRecord("data.pkl");
  // The size is passed explicitly because a pickle contains NUL bytes.
  std::string pickle(static_cast<const char*>(data.get()), size);
  // GLOBAL, a store under memo index 8, an empty tuple and REDUCE. The index depends on what the
  // pickler stored earlier, so putting other entries ahead of the first tensor can change it; the
  // assertion below then fails before the replacement is tried.
  const std::string hooks = "ccollections\nOrderedDict\nq\x08)R";
  ASSERT_NE(pickle.find(hooks), std::string::npos);
  const std::string normalised = normalise_torch_pickle(pickle);
  // One occurrence is replaced, its memo store included, and the comparison is byte for byte. It
  // thus also shows that the normaliser leaves the remaining memo indices as they were.
  pickle.replace(pickle.find(hooks), hooks.size(), "}");
  EXPECT_EQ(normalised, pickle);
}

// BININT: four little-endian bytes, so 8 becomes J 08 00 00 00. The cast to unsigned makes
// negative values shift as two's complement, and -1 gives four ff bytes.
std::string small_int(int v) {
  std::string s = "J";
  for (int i = 0; i < 4; ++i) s += static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xff);
  return s;
}

// BINUNICODE has a four-byte little-endian length. Just its lowest byte is filled in, so v may
// have at most 255 bytes.
std::string unicode(const std::string& v) {
  return "X" + std::string(1, static_cast<char>(v.size())) + std::string(3, '\0') + v;
}

// A one-dimensional float tensor over storage "0" (its pickle without PROTO and STOP), as
// torch.save writes it.
std::string tensor_expression(int numel, int offset, int size, int stride, const char* location = "cpu") {
  // The inner tuple is the persistent id that BINPERSID (Q) turns into a storage; after it come
  // offset, shape, strides, requires_grad (false) and empty hooks, and REDUCE calls the rebuild
  // function on them all. numel, offset and stride count floats, not bytes: a numel of 4 claims 16
  // bytes.
  return "ctorch._utils\n_rebuild_tensor_v2\n((" + unicode("storage") + "ctorch\nFloatStorage\n" + unicode("0") +
         unicode(location) + small_int(numel) + "tQ" + small_int(offset) + small_int(size) + "\x85" +
         small_int(stride) + "\x85\x89" "ccollections\nOrderedDict\n)RtR";
}

std::string tensor_pickle(int numel, int offset, int size, int stride, const char* location = "cpu") {
  return "\x80\x02" + tensor_expression(numel, offset, size, stride, location) + ".";
}

// A dict of `count` tensors "t0", "t1", … of `size` floats each over storage "0" of `numel`,
// each naming the storage again, as Python's pickler writes tensors that share one.
std::string shared_storage_pickle(int count, int numel, int size) {
  // The dict lies below an open MARK; the closing SETITEMS puts all the pairs above that MARK into
  // it at once. Each tensor has offset 0, so they all start at the storage's first float.
  std::string p = "\x80\x02}(";
  for (int i = 0; i < count; ++i) p += unicode("t" + std::to_string(i)) + tensor_expression(numel, 0, size, 1);
  return p + "u.";
}

TEST(TorchPickle, TensorsStayInsideTheBytesThatHoldThem) {
  std::string four(16, '\0');
  for (int i = 0; i < 4; ++i) {
    // The floats are 1, 2, 3, 4, each one more than its index, so a wrong offset or stride reads a
    // recognisable value.
    const float v = static_cast<float>(i + 1);
    std::memcpy(&four[static_cast<std::size_t>(4 * i)], &v, 4);
  }
  const Records records = {{"0", four}};
  // A tensor saved on a GPU reads onto the CPU, as torch.load(map_location="cpu") does.
  for (const char* location : {"cpu", "cuda:0"}) {
    // Offset 1, two elements, stride 2: indices 1 and 3, which hold 2 and 4.
    const torch::Tensor t = read_archive(tensor_pickle(4, 1, 2, 2, location), records).toTensor();
    EXPECT_TRUE(t.device().is_cpu());
    EXPECT_TRUE(torch::equal(t, torch::tensor({2.0f, 4.0f}))) << location;
  }
  // The last index is offset + (size - 1) × stride and must stay below numel: 3 + 1 × 1 = 4 is
  // already outside four floats. The negative stride would touch indices 3 and 2, both inside, yet
  // is refused, as LibTorch tensors have no negative strides. The huge stride gives 2 × 0x7fffffff
  // = 4294967294, which 32-bit arithmetic would wrap to -2.
  const struct {
    const char* name;
    int numel, offset, size, stride;
    const char* message;
  } cases[] = {
      {"storage larger than its record", 8, 0, 8, 1, "a tensor's storage claims 32 bytes where the file holds 16"},
      {"shape past the storage", 4, 0, 5, 1, "a tensor of shape (5,) reaches past its storage of 16 bytes"},
      {"offset past the storage", 4, 3, 2, 1, "reaches past its storage"},
      {"stride past the storage", 4, 0, 2, 4, "reaches past its storage"},
      {"negative stride", 4, 3, 2, -1, "reaches past its storage"},
      {"huge stride", 4, 0, 3, 0x7fffffff, "reaches past its storage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message =
        error_of([&] { read_archive(tensor_pickle(c.numel, c.offset, c.size, c.stride), records); });
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
  }
}

// Many tensors can name one stored block. LibTorch's unpickler read the block's record again
// for each (3,000 over 1 MiB took 3.3 GB for a 2.3 MB model.pt), and whoever copies the tensors
// copies each: a record is read once per archive, and all tensors together may not hold more
// than the file's bytes.
TEST(TorchPickle, SharedStoragesAreReadOnceAndTensorsBoundedByTheFile) {
  const std::string block(1 << 20, '\0');
  const Records records = {{"0", block}};
  const int numel = (1 << 20) / 4;
  // Two halves of one block: one read, the same memory.
  const auto halves = read_archive(shared_storage_pickle(2, numel, numel / 2), records).toGenericDict();
  // Equal addresses prove one shared storage, since two separate reads would be two allocations.
  // Two tensors of half the block add up to exactly its size, which the limit on the total still
  // allows.
  EXPECT_EQ(halves.at("t0").toTensor().data_ptr(), halves.at("t1").toTensor().data_ptr());
  // A thousand tensors of the whole block: refused, and never read a thousand times.
  const auto peak = [] {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Linux reports ru_maxrss in KiB. It is the process's high-water mark and never falls, so the
    // difference below is growth beyond the earlier peak.
    return static_cast<int64_t>(usage.ru_maxrss) * 1024;
  };
  const int64_t before = peak();
  // 1000 tensors of 1 MiB add up to about 1000 MiB, against an archive holding one block of 1 MiB.
  const std::string message = error_of([&] { read_archive(shared_storage_pickle(1000, numel, numel), records); });
  EXPECT_NE(message.find("its tensors hold more than the file's"), std::string::npos) << message;
  // 200 MiB leaves room for ordinary allocations but lies far below the 1000 MiB that a read per
  // tensor would take.
  EXPECT_LT(peak() - before, int64_t{200} << 20);
}

// A record that declares more than its archive can hold (a compressed one that inflates 1,000
// times) fails before its memory is taken.
TEST(TorchPickle, ARecordThatInflatesBeyondTheFileIsRefused) {
  std::vector<char> bytes;
  // The callback collects the archive in memory and returns the number of bytes it took, as the
  // writer expects.
  caffe2::serialize::PyTorchStreamWriter writer([&](const void* data, std::size_t n) {
    bytes.insert(bytes.end(), static_cast<const char*>(data), static_cast<const char*>(data) + n);
    return n;
  });
  // 16 Mi floats are 64 MiB, exactly the size of the record written below. Storage and record
  // agree, so the check for a storage larger than its record cannot be what refuses this archive.
  const std::string pickle = tensor_pickle(16 << 20, 0, 16 << 20, 1);
  writer.writeRecord("data.pkl", pickle.data(), pickle.size());
  const std::string zeros(64 << 20, '\0');
  // Records live under "data/" by storage key, so this is the storage "0" that the pickle names.
  writer.writeRecord("data/0", zeros.data(), zeros.size(), /*compress=*/true);
  // Writes the archive's closing directory; without it the bytes cannot be opened as an archive.
  writer.writeEndOfFile();
  // The premise of the test: the archive stays under 1 MiB while one record declares 64 MiB.
  ASSERT_LT(bytes.size(), 1u << 20);
  const std::string message = error_of([&] { tovra::io::ivalue_from_bytes(bytes, "the archive"); });
  EXPECT_NE(message.find("would take more memory than the bytes it comes from allow"), std::string::npos) << message;
}

}  // namespace
