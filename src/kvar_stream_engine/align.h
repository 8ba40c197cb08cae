// One device's sets on one time base: the rows of several sets, fed in
// chunks in time order, give values at chosen points (a regular grid of
// device time, or the rows of one of the sets) in a single pass, with memory
// bounded by the chunks held, not by the data.
//
// Time is the device's own clock: a key (epoch, time in ns), compared epoch
// first, so that a device reset starts a new epoch and the grid starts anew in
// it. A value is never carried over lost data: a set's row counts for a point
// only within the set's tolerance (see Method), and no value is taken across a
// reset. Values travel as 64-bit words, whatever their type, so that integers
// come out exactly as they went in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace align {

// How a column's value at a point is found from the set's rows around it.
enum class Method {
  previous,  // the last row at or before the point, at most the tolerance before it
  linear,    // interpolated between the rows around the point, if at most the tolerance apart
  nearest,   // the nearer of those rows, at most the tolerance away; the earlier one on a tie
};

// How a column's words are read, for interpolation.
enum class Kind { floating, signed_integer, unsigned_integer };

struct ColumnSpec {
  Method method;
  Kind kind;
};

struct SetSpec {
  std::vector<ColumnSpec> columns;
  int64_t tolerance_ns;
};

// Borrowed arrays of `rows` rows of one set: keys, the offset from device time
// to wall time (with validity), and per column its words and validity.
struct Chunk {
  size_t rows = 0;
  const int64_t *epochs = nullptr;
  const int64_t *times = nullptr;
  const int64_t *wall_offsets = nullptr;
  const bool *wall_valid = nullptr;
  std::vector<const uint64_t *> words;
  std::vector<const bool *> valid;
};

// Aligned rows: the point's key and wall time, then per set the age of its
// last row at or before the point, and per column its word and validity
// (linear columns give the bits of a double).
struct Output {
  std::vector<int64_t> epochs;
  std::vector<int64_t> times;
  std::vector<int64_t> walls;
  std::vector<uint8_t> wall_valid;
  std::vector<std::vector<int64_t>> ages;
  std::vector<std::vector<uint8_t>> age_valid;
  std::vector<std::vector<uint64_t>> words;  // columns of all sets, in order
  std::vector<std::vector<uint8_t>> valid;
  size_t rows() const { return times.size(); }
};

class Aligner {
 public:
  // every_ns > 0 aligns onto a grid of that step; otherwise `on` names the
  // set whose rows are the points.
  Aligner(std::vector<SetSpec> sets, int64_t every_ns, std::optional<size_t> on);

  // Appends rows of a set; they must follow its earlier rows in time order
  // (std::invalid_argument otherwise).
  void feed(size_t set, const Chunk &chunk);
  // No more rows of the set will come.
  void finish(size_t set);
  // The points that the rows fed so far decide, at most max_rows of them.
  Output emit(size_t max_rows);

 private:
  struct Key {
    int64_t epoch;
    int64_t time;
    bool operator<(const Key &other) const {
      return epoch != other.epoch ? epoch < other.epoch : time < other.time;
    }
    bool operator<=(const Key &other) const { return !(other < *this); }
  };
  // The rows of a set that later points may still need.
  struct Rows {
    SetSpec spec;
    std::vector<Key> keys;
    std::vector<int64_t> wall_offsets;
    std::vector<uint8_t> wall_valid;
    std::vector<std::vector<uint64_t>> words;
    std::vector<std::vector<uint8_t>> valid;
    // Rows at or before the last point (for the set of the points: rows
    // already given as points).
    size_t cursor = 0;
    bool finished = false;
  };
  // Extent of an epoch over all sets, and the wall offset of its first row.
  struct Epoch {
    int64_t first;
    int64_t last;
    int64_t wall_offset;
    bool wall_valid;
  };

  std::optional<Key> grid_point();
  bool decided(const Key &point) const;
  bool complete(int64_t epoch) const;
  void add_row(Output &out, const Key &point);
  void drop_passed();

  std::vector<Rows> sets_;
  int64_t every_ns_;
  std::optional<size_t> on_;
  std::map<int64_t, Epoch> epochs_;
  // Grid: the epoch being walked and its next point, once its first point is out.
  std::optional<Key> grid_next_;
  std::optional<int64_t> done_epoch_;  // epochs up to this one are complete
};

}  // namespace align
