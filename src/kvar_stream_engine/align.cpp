/*
 * Merges the rows of several sets into aligned output in one forward pass. feed appends rows to a
 * set and widens the extents of the epochs they fall in, and finish says that a set gets no more.
 * emit takes the next point, from grid_point or from the rows of the chosen set, and passes it to
 * add_row only when decided finds that later input cannot change its result. Each set's cursor
 * follows the points forward, and drop_passed later frees the rows behind it.
 */
#include "align.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace align {

namespace {

// Floating words are reinterpreted bit by bit, integers converted by value: a word of all ones is
// -1.0 as signed and about 1.8e19 as unsigned. Integers beyond 2^53 may be rounded, but add_row
// calls this for linear columns only, so the others keep every bit.
double as_double(uint64_t word, Kind kind) {
  switch (kind) {
    case Kind::floating: {
      double value;
      std::memcpy(&value, &word, sizeof value);
      return value;
    }
    case Kind::signed_integer:
      return double(int64_t(word));
    case Kind::unsigned_integer:
      return double(word);
  }
  return 0;
}

uint64_t double_word(double value) {
  uint64_t word;
  std::memcpy(&word, &value, sizeof word);
  return word;
}

// The first multiple of step at or after time, for times of either sign.
int64_t grid_start(int64_t time, int64_t step) {
  // Division truncates toward zero, so only a positive remainder needs one more step. With step 5,
  // time 7 gives quotient 1, then 2, so 10; time -7 gives -1, which is already the -5 wanted.
  int64_t quotient = time / step;
  if (quotient * step < time) {
    ++quotient;
  }
  return quotient * step;
}

}  // namespace

Aligner::Aligner(std::vector<SetSpec> sets, int64_t every_ns, std::optional<size_t> on)
    : every_ns_(every_ns), on_(on) {
  // With `on` given, every_ns plays no part and may be 0.
  if (every_ns <= 0 && !on) {
    throw std::invalid_argument("align onto a grid step above 0 or onto the rows of a set");
  }
  if (on && *on >= sets.size()) {
    throw std::invalid_argument("no set " + std::to_string(*on) + " to align on");
  }
  for (auto &spec : sets) {
    if (spec.tolerance_ns < 0) {
      throw std::invalid_argument("a tolerance is not negative");
    }
    Rows rows;
    // The column count is read before the spec is moved into rows, which leaves its columns empty.
    rows.words.resize(spec.columns.size());
    rows.valid.resize(spec.columns.size());
    rows.spec = std::move(spec);
    sets_.push_back(std::move(rows));
  }
}

void Aligner::feed(size_t set, const Chunk &chunk) {
  Rows &rows = sets_.at(set);
  if (rows.finished) {
    throw std::invalid_argument("set " + std::to_string(set) + " is finished");
  }
  size_t columns = rows.spec.columns.size();
  if (chunk.words.size() != columns || chunk.valid.size() != columns) {
    throw std::invalid_argument("set " + std::to_string(set) + " has " + std::to_string(columns) +
                                " columns");
  }
  for (size_t row = 0; row < chunk.rows; ++row) {
    Key key{chunk.epochs[row], chunk.times[row]};
    // Equal keys are accepted. Of several rows at one time, add_row later sees the last as the row
    // before the point.
    if (!rows.keys.empty() && key < rows.keys.back()) {
      throw std::invalid_argument("the rows of set " + std::to_string(set) +
                                  " are not in time order");
    }
    rows.keys.push_back(key);
    auto found = epochs_.find(key.epoch);
    if (found == epochs_.end()) {
      epochs_.emplace(key.epoch,
                      Epoch{key.time, key.time, chunk.wall_offsets[row], chunk.wall_valid[row]});
    } else if (key.time < found->second.first) {
      // Only another set can bring an earlier first row, since a set's own rows ascend. The wall
      // offset moves along with it; on equal times the row fed first keeps its offset.
      found->second.first = key.time;
      found->second.wall_offset = chunk.wall_offsets[row];
      found->second.wall_valid = chunk.wall_valid[row];
    } else if (key.time > found->second.last) {
      found->second.last = key.time;
    }
  }
  // Everything is copied, so the chunk's borrowed arrays are not needed after the call.
  rows.wall_offsets.insert(rows.wall_offsets.end(), chunk.wall_offsets,
                           chunk.wall_offsets + chunk.rows);
  rows.wall_valid.insert(rows.wall_valid.end(), chunk.wall_valid, chunk.wall_valid + chunk.rows);
  for (size_t column = 0; column < columns; ++column) {
    rows.words[column].insert(rows.words[column].end(), chunk.words[column],
                              chunk.words[column] + chunk.rows);
    rows.valid[column].insert(rows.valid[column].end(), chunk.valid[column],
                              chunk.valid[column] + chunk.rows);
  }
}

// An ended set no longer holds back decided or complete, even if it never had a row. Its stored
// rows still give values.
void Aligner::finish(size_t set) { sets_.at(set).finished = true; }

// Every set has shown its rows up to the point: each has a row after it,
// or ended.
bool Aligner::decided(const Key &point) const {
  for (size_t set = 0; set < sets_.size(); ++set) {
    const Rows &rows = sets_[set];
    if (set == on_ || rows.finished) {
      continue;
    }
    // The last row must lie strictly after the point: with a last row at 100, point 100 stays
    // undecided, because another row at 100 may follow and the next row is needed by linear and
    // nearest.
    if (rows.keys.empty() || !(point < rows.keys.back())) {
      return false;
    }
  }
  return true;
}

bool Aligner::complete(int64_t epoch) const {
  for (const Rows &rows : sets_) {
    // Keys ascend by epoch first, so a set that has reached a later epoch can add nothing to this
    // one.
    if (!rows.finished && (rows.keys.empty() || rows.keys.back().epoch <= epoch)) {
      return false;
    }
  }
  return true;
}

// The next grid point, walking the epochs in order: each from the first
// multiple of the step at or after its first row, to its last row.
std::optional<Aligner::Key> Aligner::grid_point() {
  while (true) {
    int64_t epoch;
    int64_t time;
    if (grid_next_) {
      epoch = grid_next_->epoch;
      time = grid_next_->time;
    } else {
      auto found = done_epoch_ ? epochs_.upper_bound(*done_epoch_) : epochs_.begin();
      if (found == epochs_.end()) {
        return std::nullopt;
      }
      epoch = found->first;
      time = grid_start(found->second.first, every_ns_);
    }
    // An epoch can hold no grid point at all: rows from 12 to 18 with step 10 start at 20, past
    // the last row.
    if (time <= epochs_.at(epoch).last) {
      return Key{epoch, time};
    }
    // The last row may still move later while some set can add to the epoch, so the walk waits
    // here rather than going on to the next epoch.
    if (!complete(epoch)) {
      return std::nullopt;
    }
    done_epoch_ = epoch;
    grid_next_.reset();
    epochs_.erase(epoch);
  }
}

void Aligner::add_row(Output &out, const Key &point) {
  out.epochs.push_back(point.epoch);
  out.times.push_back(point.time);
  if (on_) {
    const Rows &points = sets_[*on_];
    // The cursor still stands on the row that is the point; emit advances it only after this call.
    out.walls.push_back(point.time + points.wall_offsets[points.cursor]);
    out.wall_valid.push_back(points.wall_valid[points.cursor]);
  } else {
    const Epoch &epoch = epochs_.at(point.epoch);
    out.walls.push_back(point.time + epoch.wall_offset);
    out.wall_valid.push_back(epoch.wall_valid);
  }
  size_t column_base = 0;
  for (size_t set = 0; set < sets_.size(); ++set) {
    Rows &rows = sets_[set];
    size_t columns = rows.spec.columns.size();
    if (set == on_) {
      // The points are this set's rows: its values as they are.
      out.ages[set].push_back(0);
      out.age_valid[set].push_back(1);
      for (size_t column = 0; column < columns; ++column) {
        out.words[column_base + column].push_back(rows.words[column][rows.cursor]);
        out.valid[column_base + column].push_back(rows.valid[column][rows.cursor]);
      }
      column_base += columns;
      continue;
    }
    // Points never go back, so the cursor resumes where the previous point left it and each row is
    // passed once.
    while (rows.cursor < rows.keys.size() && rows.keys[rows.cursor] <= point) {
      ++rows.cursor;
    }
    // The rows before and after the point, within its epoch.
    std::optional<size_t> before;
    std::optional<size_t> after;
    if (rows.cursor > 0 && rows.keys[rows.cursor - 1].epoch == point.epoch) {
      before = rows.cursor - 1;
    }
    if (rows.cursor < rows.keys.size() && rows.keys[rows.cursor].epoch == point.epoch) {
      after = rows.cursor;
    }
    int64_t tolerance = rows.spec.tolerance_ns;
    int64_t since = before ? point.time - rows.keys[*before].time : 0;
    int64_t until = after ? rows.keys[*after].time - point.time : 0;
    // The age ignores the tolerance, so it also tells how old a row is that was too old to give a
    // value.
    out.ages[set].push_back(since);
    out.age_valid[set].push_back(before.has_value());
    for (size_t column = 0; column < columns; ++column) {
      const ColumnSpec &spec = rows.spec.columns[column];
      const auto &words = rows.words[column];
      const auto &valid = rows.valid[column];
      std::optional<size_t> chosen;
      bool interpolate = false;
      switch (spec.method) {
        case Method::previous:
          if (before && since <= tolerance) {
            chosen = before;
          }
          break;
        case Method::nearest:
          // With rows at 100 and 110, point 105 is a tie and takes 100, while 106 takes 110. If
          // the earlier row is out of tolerance, the later one is tried on its own.
          if (before && since <= tolerance && (!after || since <= until)) {
            chosen = before;
          } else if (after && until <= tolerance) {
            chosen = after;
          }
          break;
        case Method::linear:
          // A row exactly at the point gives its own value, however far away the next row is.
          // Otherwise the tolerance limits the gap between the two rows, not the distance to the
          // point.
          if (before && since == 0) {
            chosen = before;
          } else if (before && after &&
                     rows.keys[*after].time - rows.keys[*before].time <= tolerance) {
            interpolate = true;
          }
          break;
      }
      uint64_t word = 0;
      bool present = false;
      if (interpolate) {
        // A null at either end makes the result null; no valid row further away is sought.
        present = valid[*before] && valid[*after];
        if (present) {
          // The same arithmetic as numpy.interp, so that the results agree bit for bit.
          double x0 = double(rows.keys[*before].time);
          double x1 = double(rows.keys[*after].time);
          double y0 = as_double(words[*before], spec.kind);
          double y1 = as_double(words[*after], spec.kind);
          // Values 10 at time 100 and 30 at time 200 give slope 0.2, and so 20 at point 150.
          double slope = (y1 - y0) / (x1 - x0);
          word = double_word(slope * (double(point.time) - x0) + y0);
        }
      } else if (chosen) {
        present = valid[*chosen];
        // A linear column holds double bits in all its rows, so an integer hit exactly is
        // converted too. Other methods pass the word on unchanged.
        word = spec.method == Method::linear ? double_word(as_double(words[*chosen], spec.kind))
                                             : words[*chosen];
      }
      out.words[column_base + column].push_back(present ? word : 0);
      out.valid[column_base + column].push_back(present);
    }
    column_base += columns;
  }
}

// Forgets the rows that no later point needs: all before the last one at or
// before the last point (before the next point, for the set of the points).
// Done only once they are many, so that the copying stays linear overall.
void Aligner::drop_passed() {
  for (size_t set = 0; set < sets_.size(); ++set) {
    Rows &rows = sets_[set];
    size_t keep_from = set == on_ ? rows.cursor : (rows.cursor > 0 ? rows.cursor - 1 : 0);
    // At most as many rows are moved as are dropped: with 5000 to drop, 10000 held rows are
    // compacted, but 12000 are left for later.
    if (keep_from < 4096 || keep_from * 2 < rows.keys.size()) {
      continue;
    }
    auto drop = [keep_from](auto &values) {
      values.erase(values.begin(), values.begin() + ptrdiff_t(keep_from));
    };
    drop(rows.keys);
    drop(rows.wall_offsets);
    drop(rows.wall_valid);
    for (auto &column : rows.words) {
      drop(column);
    }
    for (auto &column : rows.valid) {
      drop(column);
    }
    // The cursor must keep naming the same row: 5001 becomes 1 after dropping 5000.
    rows.cursor -= keep_from;
  }
}

Output Aligner::emit(size_t max_rows) {
  Output out;
  out.ages.resize(sets_.size());
  out.age_valid.resize(sets_.size());
  size_t columns = 0;
  for (const Rows &rows : sets_) {
    columns += rows.spec.columns.size();
  }
  out.words.resize(columns);
  out.valid.resize(columns);
  while (out.rows() < max_rows) {
    if (on_) {
      Rows &points = sets_[*on_];
      // Rows of this set with equal keys are each a point of their own.
      if (points.cursor >= points.keys.size() || !decided(points.keys[points.cursor])) {
        break;
      }
      add_row(out, points.keys[points.cursor]);
      ++points.cursor;
    } else {
      std::optional<Key> point = grid_point();
      // Nothing has been stored for a refused point, so the next call works it out again. This
      // matters for an epoch's first point, which moves earlier if another set brings an earlier
      // row.
      if (!point || !decided(*point)) {
        break;
      }
      add_row(out, *point);
      // This may lie past the epoch's last row; grid_point then waits for more rows or closes the
      // epoch.
      grid_next_ = Key{point->epoch, point->time + every_ns_};
    }
  }
  drop_passed();
  return out;
}

}  // namespace align
