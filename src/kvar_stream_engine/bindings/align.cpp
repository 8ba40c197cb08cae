// kvar_stream._engine.Aligner: one device's sets on one time base, fed and
// emptied as NumPy arrays (kvar_stream.align builds the tables).
#include <nanobind/ndarray.h>
#include <nanobind/stl/tuple.h>

#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include "align.h"
#include "bindings.h"

using namespace nb::literals;

namespace {

// One-dimensional, contiguous and in CPU memory, so that data() can be read as a plain array of
// shape(0) values, which is what align::Chunk expects.
template <class T>
using Column = nb::ndarray<const T, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

template <class T>
using Result = nb::ndarray<nb::numpy, T, nb::ndim<1>>;

// A vector's values as a NumPy array that owns them.
template <class T>
Result<T> to_numpy(std::vector<T> &&values) {
  // The vector moves to the heap without copying its values, because the array points into its
  // buffer after this function has returned. The capsule deletes it once no array refers to it any
  // longer.
  auto *owned = new std::vector<T>(std::move(values));
  nb::capsule owner(owned,
                    [](void *pointer) noexcept { delete static_cast<std::vector<T> *>(pointer); });
  return Result<T>(owned->data(), {owned->size()}, owner);
}

// One array per inner vector, in the same order, so list positions match set or column numbers. An
// inner vector without values becomes an array of length 0.
template <class T>
nb::list to_numpy_list(std::vector<std::vector<T>> &&columns) {
  nb::list arrays;
  for (auto &column : columns) {
    arrays.append(to_numpy(std::move(column)));
  }
  return arrays;
}

// Names must match exactly, including case; anything else raises ValueError in Python.
align::Method method_named(const std::string &name) {
  if (name == "previous") {
    return align::Method::previous;
  }
  if (name == "linear") {
    return align::Method::linear;
  }
  if (name == "nearest") {
    return align::Method::nearest;
  }
  throw nb::value_error(("unknown method " + name).c_str());
}

// The kind changes results for linear columns only, but a wrong name is refused for every method.
align::Kind kind_named(const std::string &name) {
  if (name == "float") {
    return align::Kind::floating;
  }
  if (name == "signed") {
    return align::Kind::signed_integer;
  }
  if (name == "unsigned") {
    return align::Kind::unsigned_integer;
  }
  throw nb::value_error(("unknown kind " + name).c_str());
}

using SetArgument = std::tuple<int64_t, std::vector<std::tuple<std::string, std::string>>>;

// Each set is a tolerance and its columns: (1000, [("linear", "float"), ("previous", "unsigned")])
// is a set of two columns with a tolerance of 1000 ns. The position in the list is the number that
// feed, finish and `on` use for the set.
align::Aligner make_aligner(const std::vector<SetArgument> &sets, int64_t every_ns,
                            std::optional<size_t> on) {
  std::vector<align::SetSpec> specs;
  for (const auto &[tolerance, columns] : sets) {
    align::SetSpec spec;
    spec.tolerance_ns = tolerance;
    for (const auto &[method, kind] : columns) {
      spec.columns.push_back({method_named(method), kind_named(kind)});
    }
    specs.push_back(std::move(spec));
  }
  try {
    return align::Aligner(std::move(specs), every_ns, on);
  } catch (const std::invalid_argument &error) {
    throw nb::value_error(error.what());
  }
}

// The chunk only borrows the arrays' memory for the duration of the call. The aligner copies the
// rows, so the caller may reuse its arrays afterwards.
void feed(align::Aligner &aligner, size_t set, Column<int64_t> epochs, Column<int64_t> times,
          Column<int64_t> wall_offsets, Column<bool> wall_valid,
          const std::vector<Column<uint64_t>> &words, const std::vector<Column<bool>> &valid) {
  align::Chunk chunk;
  chunk.rows = epochs.shape(0);
  // A chunk carries a single row count, and the aligner reads that many values through each
  // pointer, so a shorter array would be read past its end.
  bool same = times.shape(0) == chunk.rows && wall_offsets.shape(0) == chunk.rows &&
              wall_valid.shape(0) == chunk.rows && words.size() == valid.size();
  // Testing same first also keeps valid[column] in range when the two lists differ in length. The
  // loop stops after a mismatch, and the half-filled chunk is then given up.
  for (size_t column = 0; same && column < words.size(); ++column) {
    same = words[column].shape(0) == chunk.rows && valid[column].shape(0) == chunk.rows;
    chunk.words.push_back(words[column].data());
    chunk.valid.push_back(valid[column].data());
  }
  if (!same) {
    throw nb::value_error("the arrays of a chunk differ in length");
  }
  chunk.epochs = epochs.data();
  chunk.times = times.data();
  chunk.wall_offsets = wall_offsets.data();
  chunk.wall_valid = wall_valid.data();
  // Whether the number of columns fits the set is checked by the aligner itself, as is the time
  // order. A set number out of range is a std::out_of_range, which passes through here.
  try {
    aligner.feed(set, chunk);
  } catch (const std::invalid_argument &error) {
    throw nb::value_error(error.what());
  }
}

// Fewer than max_rows rows, possibly none, means that the aligner needs more rows or a finish to
// go on, or that no points are left. Later calls continue after the last row given.
nb::dict emit(align::Aligner &aligner, size_t max_rows) {
  align::Output out = aligner.emit(max_rows);
  nb::dict result;
  // Each vector is moved out of the result, so the values reach Python without a copy.
  result["epoch"] = to_numpy(std::move(out.epochs));
  result["time"] = to_numpy(std::move(out.times));
  result["wall"] = to_numpy(std::move(out.walls));
  result["wall_valid"] = to_numpy(std::move(out.wall_valid));
  result["ages"] = to_numpy_list(std::move(out.ages));
  result["age_valid"] = to_numpy_list(std::move(out.age_valid));
  result["words"] = to_numpy_list(std::move(out.words));
  result["valid"] = to_numpy_list(std::move(out.valid));
  return result;
}

}  // namespace

void init_align(nb::module_ &m) {
  nb::class_<align::Aligner>(
      m, "Aligner",
      "One device's sets on one time base: a grid of device time (every_ns) or the rows of "
      "set `on`. sets: per set its tolerance in ns and per column (method, kind), with "
      "method previous, linear or nearest and kind float, signed or unsigned.")
      .def(
          "__init__",
          [](align::Aligner *self, const std::vector<SetArgument> &sets, int64_t every_ns,
             std::optional<size_t> on) {
            // Python's object already has storage for the aligner but nothing constructed in it,
            // hence the placement new. If make_aligner throws, no aligner has been built there.
            new (self) align::Aligner(make_aligner(sets, every_ns, on));
          },
          "sets"_a, "every_ns"_a, "on"_a = nb::none())
      .def("feed", &feed, "set"_a, "epochs"_a, "times"_a, "wall_offsets"_a, "wall_valid"_a,
           "words"_a, "valid"_a,
           "Appends rows of a set, in time order after its earlier rows: values as 64-bit words "
           "(the bits of a "
           "float64, int64 or uint64) with their validity.")
      .def("finish", &align::Aligner::finish, "set"_a, "No more rows of the set will come.")
      .def("emit", &emit, "max_rows"_a,
           "The aligned rows that the rows fed so far decide, at most max_rows: arrays epoch, "
           "time, wall and "
           "wall_valid, and lists ages and age_valid (per set), words and valid (per column of all "
           "sets; words of "
           "linear columns are float64 bits; validity as uint8).");
}
