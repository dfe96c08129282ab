/*
 * Takes typed values out of dicts held in IValues, checking each value's type before converting
 * it, so that a mismatch becomes a std::invalid_argument starting with `what` and, for a keyed
 * value, naming the key. The keyed getters look their entry up through at(), while integers,
 * int_map and state take a value already fetched and use the key for messages.
 */
#include "tovra/io/ivalue_reader.h"

#include <stdexcept>

namespace tovra::io {

using GenericDict = c10::impl::GenericDict;

// Does not return; real() relies on this, having no return after its last check.
void IValueReader::fail(const std::string& message) const { throw std::invalid_argument(what + ": " + message); }

GenericDict IValueReader::dict(const c10::IValue& v) const {
  if (!v.isGenericDict()) fail("expected a dict");
  return v.toGenericDict();
}

// A key stored with None counts as present and is returned, so the caller must judge the None.
c10::IValue IValueReader::at(const GenericDict& d, const std::string& key) const {
  const auto it = d.find(key);
  if (it == d.end()) fail("missing key '" + key + "'");
  return it->value();
}

// Nothing is converted: 3.0 or True is refused.
int64_t IValueReader::integer(const GenericDict& d, const std::string& key) const {
  const c10::IValue v = at(d, key);
  if (!v.isInt()) fail("'" + key + "' is not an integer");
  return v.toInt();
}

// Integers are accepted too, so a setting saved as 1 reads as 1.0.
double IValueReader::real(const GenericDict& d, const std::string& key) const {
  const c10::IValue v = at(d, key);
  if (v.isDouble()) return v.toDouble();
  if (v.isInt()) return static_cast<double>(v.toInt());
  fail("'" + key + "' is not a number");
}

std::string IValueReader::text(const GenericDict& d, const std::string& key) const {
  const c10::IValue v = at(d, key);
  if (!v.isString()) fail("'" + key + "' is not a string");
  return v.toStringRef();
}

// One item of another type rejects the whole list; an empty list gives an empty vector.
std::vector<int64_t> IValueReader::integers(const c10::IValue& v, const std::string& key) const {
  if (!v.isList()) fail("'" + key + "' is not a list");
  std::vector<int64_t> out;
  for (const c10::IValue& item : v.toList().vec()) {
    if (!item.isInt()) fail("'" + key + "' holds something other than integers");
    out.push_back(item.toInt());
  }
  return out;
}

// The result is ordered by key, whatever the order in the dict.
std::map<int64_t, int64_t> IValueReader::int_map(const c10::IValue& v, const std::string& key) const {
  if (!v.isGenericDict()) fail("'" + key + "' is not a dict");
  std::map<int64_t, int64_t> out;
  for (const auto& entry : v.toGenericDict()) {
    if (!entry.key().isInt() || !entry.value().isInt()) fail("'" + key + "' is not a dict of integers");
    out[entry.key().toInt()] = entry.value().toInt();
  }
  return out;
}

StateDict IValueReader::state(const c10::IValue& v, const std::string& key) const {
  return state_dict_from_ivalue(v, what + " '" + key + "'");
}

// With `optional`, a None gives an undefined tensor, which the caller must test with defined().
// The key itself must exist even then.
torch::Tensor IValueReader::tensor(const GenericDict& d, const std::string& key, bool optional) const {
  const c10::IValue v = at(d, key);
  if (optional && v.isNone()) return {};
  if (!v.isTensor()) fail("'" + key + "' is not a tensor");
  return v.toTensor();
}

}  // namespace tovra::io
