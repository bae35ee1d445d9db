#include "aitools/unified_diff.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

namespace tq::aitools {
namespace {

using Lines = std::vector<std::string_view>;

Lines split_lines(std::string_view text) {
    Lines lines;
    lines.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    std::size_t start = 0;
    while (start < text.size()) {
        const void* found = std::memchr(text.data() + start, '\n', text.size() - start);
        std::size_t end = found == nullptr ? text.size()
                                           : static_cast<std::size_t>(static_cast<const char*>(found) - text.data()) + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

// Myers' O(ND) difference algorithm in its linear-space form: find the middle snake of
// the shortest edit script, then solve both halves. Works on line ids; marks the lines
// that are removed from `a` and added in `b`.
class Myers {
public:
    Myers(const std::vector<int>& a, const std::vector<int>& b, std::vector<char>& a_changed,
          std::vector<char>& b_changed)
        : m_a(a), m_b(b), m_a_changed(a_changed), m_b_changed(b_changed),
          m_offset(static_cast<long>(b.size()) + 1),
          m_forward(a.size() + b.size() + 3), m_backward(a.size() + b.size() + 3) {}

    void run() { compare(0, static_cast<long>(m_a.size()), 0, static_cast<long>(m_b.size())); }

private:
    long& fd(long diagonal) { return m_forward[static_cast<std::size_t>(diagonal + m_offset)]; }
    long& bd(long diagonal) { return m_backward[static_cast<std::size_t>(diagonal + m_offset)]; }
    bool equal(long x, long y) const { return m_a[static_cast<std::size_t>(x)] == m_b[static_cast<std::size_t>(y)]; }

    void compare(long xoff, long xlim, long yoff, long ylim) {
        // Recursion depth stays logarithmic in practice; each level halves the cost.
        while (xoff < xlim && yoff < ylim && equal(xoff, yoff)) ++xoff, ++yoff;
        while (xoff < xlim && yoff < ylim && equal(xlim - 1, ylim - 1)) --xlim, --ylim;
        if (xoff == xlim) {
            while (yoff < ylim) m_b_changed[static_cast<std::size_t>(yoff++)] = 1;
        } else if (yoff == ylim) {
            while (xoff < xlim) m_a_changed[static_cast<std::size_t>(xoff++)] = 1;
        } else {
            auto [xmid, ymid] = middle_snake(xoff, xlim, yoff, ylim);
            compare(xoff, xmid, yoff, ymid);
            compare(xmid, xlim, ymid, ylim);
        }
    }

    std::pair<long, long> middle_snake(long xoff, long xlim, long yoff, long ylim) {
        const long dmin = xoff - ylim;
        const long dmax = xlim - yoff;
        const long fmid = xoff - yoff;
        const long bmid = xlim - ylim;
        const bool odd = ((fmid - bmid) & 1) != 0;
        long fmin = fmid, fmax = fmid, bmin = bmid, bmax = bmid;
        fd(fmid) = xoff;
        bd(bmid) = xlim;
        for (long cost = 1;; ++cost) {
            if (cost > max_search_cost) {
                if (auto point = furthest_forward(xoff, xlim, yoff, ylim, fmin, fmax)) return *point;
            }
            if (fmin > dmin) fd(--fmin - 1) = -1;
            else ++fmin;
            if (fmax < dmax) fd(++fmax + 1) = -1;
            else --fmax;
            for (long d = fmax; d >= fmin; d -= 2) {
                const long low = fd(d - 1);
                const long high = fd(d + 1);
                long x = low < high ? high : low + 1;
                long y = x - d;
                while (x < xlim && y < ylim && equal(x, y)) ++x, ++y;
                fd(d) = x;
                if (odd && bmin <= d && d <= bmax && bd(d) <= x) return {x, y};
            }
            if (bmin > dmin) bd(--bmin - 1) = LONG_MAX;
            else ++bmin;
            if (bmax < dmax) bd(++bmax + 1) = LONG_MAX;
            else --bmax;
            for (long d = bmax; d >= bmin; d -= 2) {
                const long low = bd(d - 1);
                const long high = bd(d + 1);
                long x = low < high ? low : high - 1;
                long y = x - d;
                while (x > xoff && y > yoff && equal(x - 1, y - 1)) --x, --y;
                bd(d) = x;
                if (!odd && fmin <= d && d <= fmax && x <= fd(d)) return {x, y};
            }
        }
    }

    // Past this many edit steps in one search, the longest forward path found so far
    // splits the problem instead of the middle snake. The script stays correct but
    // may no longer be the shortest: two texts that share many lines in a different
    // order would otherwise cost time quadratic in their length.
    static constexpr long max_search_cost = 256;

    std::optional<std::pair<long, long>> furthest_forward(long xoff, long xlim, long yoff, long ylim, long fmin,
                                                          long fmax) {
        std::optional<std::pair<long, long>> best;
        long best_progress = 0;
        for (long d = fmax; d >= fmin; d -= 2) {
            long x = std::min(fd(d), xlim);
            long y = x - d;
            if (y > ylim) {
                y = ylim;
                x = y + d;
            }
            if (x < xoff || y < yoff) continue;
            const long progress = (x - xoff) + (y - yoff);
            if (progress > best_progress && !(x == xlim && y == ylim)) {
                best_progress = progress;
                best = std::pair{x, y};
            }
        }
        return best;
    }

    const std::vector<int>& m_a;
    const std::vector<int>& m_b;
    std::vector<char>& m_a_changed;
    std::vector<char>& m_b_changed;
    long m_offset;
    std::vector<long> m_forward;
    std::vector<long> m_backward;
};

// Change flags with a guard entry on each side, so that the boundary shifting below
// can look one line past either end.
struct Flags {
    explicit Flags(std::size_t size) : values(size + 2, 0) {}
    char& operator[](long index) { return values[static_cast<std::size_t>(index + 1)]; }
    std::vector<char> values;
};

// Slides each run of changed lines over equal neighbouring lines so that runs merge
// where they can and otherwise stand as late as possible, unless they can line up
// with a run in the other text. Any of these placements is equally short; this one
// reads best and is the one common diff tools print.
void shift_boundaries(const Lines& lines, Flags& changed, Flags& other_changed) {
    const long end = static_cast<long>(lines.size());
    long i = 0;
    long j = 0;
    for (;;) {
        while (i < end && !changed[i]) {
            while (other_changed[j++]) {}
            ++i;
        }
        if (i == end) break;
        long start = i;
        while (changed[++i]) {}
        while (other_changed[j]) ++j;
        long run_length = 0;
        long corresponding = 0;
        do {
            run_length = i - start;
            while (start > 0 && lines[static_cast<std::size_t>(start - 1)] == lines[static_cast<std::size_t>(i - 1)]) {
                changed[--start] = 1;
                changed[--i] = 0;
                while (changed[start - 1]) --start;
                while (other_changed[--j]) {}
            }
            corresponding = other_changed[j - 1] ? i : end;
            while (i != end && lines[static_cast<std::size_t>(start)] == lines[static_cast<std::size_t>(i)]) {
                changed[start++] = 0;
                changed[i++] = 1;
                while (changed[i]) ++i;
                while (other_changed[++j]) corresponding = i;
            }
        } while (run_length != i - start);
        while (corresponding < i) {
            changed[--start] = 1;
            changed[--i] = 0;
            while (other_changed[--j]) {}
        }
    }
}

// Marks changed lines in both texts. Lines outside the common start and end are
// numbered by content; lines that have no equal in the other text cannot be kept, so
// they are marked at once and left out of the search, which keeps a rewrite of a
// whole file cheap.
void mark_changes(const Lines& a, const Lines& b, Flags& a_changed, Flags& b_changed) {
    std::size_t prefix = 0;
    while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
    std::size_t suffix = 0;
    while (suffix < a.size() - prefix && suffix < b.size() - prefix &&
           a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix]) {
        ++suffix;
    }
    const std::size_t a_end = a.size() - suffix;
    const std::size_t b_end = b.size() - suffix;

    std::unordered_map<std::string_view, int> ids;
    std::vector<int> a_ids;
    std::vector<int> b_ids;
    std::vector<char> in_b;
    for (std::size_t i = prefix; i < b_end; ++i) {
        auto [it, added] = ids.try_emplace(b[i], static_cast<int>(ids.size()));
        b_ids.push_back(it->second);
    }
    std::vector<char> seen_in_a(ids.size(), 0);
    std::vector<long> a_index;
    for (std::size_t i = prefix; i < a_end; ++i) {
        auto found = ids.find(a[i]);
        if (found == ids.end()) {
            a_changed[static_cast<long>(i)] = 1;
            continue;
        }
        seen_in_a[static_cast<std::size_t>(found->second)] = 1;
        a_ids.push_back(found->second);
        a_index.push_back(static_cast<long>(i));
    }
    std::vector<int> b_kept;
    std::vector<long> b_index;
    for (std::size_t i = prefix; i < b_end; ++i) {
        int id = b_ids[i - prefix];
        if (!seen_in_a[static_cast<std::size_t>(id)]) {
            b_changed[static_cast<long>(i)] = 1;
            continue;
        }
        b_kept.push_back(id);
        b_index.push_back(static_cast<long>(i));
    }

    std::vector<char> a_kept_changed(a_ids.size(), 0);
    std::vector<char> b_kept_changed(b_kept.size(), 0);
    Myers(a_ids, b_kept, a_kept_changed, b_kept_changed).run();
    for (std::size_t k = 0; k < a_ids.size(); ++k) {
        if (a_kept_changed[k]) a_changed[a_index[k]] = 1;
    }
    for (std::size_t k = 0; k < b_kept.size(); ++k) {
        if (b_kept_changed[k]) b_changed[b_index[k]] = 1;
    }
}

struct Block {
    long a_start, a_count, b_start, b_count;
};

std::string range(long start, long count) {
    if (count == 1) return std::to_string(start + 1);
    // An empty range names the line before it.
    return std::to_string(count == 0 ? start : start + 1) + "," + std::to_string(count);
}

void append_line(std::string& out, char mark, std::string_view line) {
    out += mark;
    out.append(line);
    if (!line.ends_with('\n')) out.append("\n\\ No newline at end of file\n");
}

} // namespace

std::string unified_diff(std::string_view before, std::string_view after, std::string_view label) {
    if (before == after) return {};
    const Lines a = split_lines(before);
    const Lines b = split_lines(after);
    Flags a_changed(a.size());
    Flags b_changed(b.size());
    mark_changes(a, b, a_changed, b_changed);
    shift_boundaries(a, a_changed, b_changed);
    shift_boundaries(b, b_changed, a_changed);

    std::vector<Block> blocks;
    const long a_size = static_cast<long>(a.size());
    const long b_size = static_cast<long>(b.size());
    for (long i = 0, j = 0; i < a_size || j < b_size;) {
        if (i < a_size && j < b_size && !a_changed[i] && !b_changed[j]) {
            ++i, ++j;
            continue;
        }
        Block block{i, 0, j, 0};
        while (i < a_size && a_changed[i]) ++i, ++block.a_count;
        while (j < b_size && b_changed[j]) ++j, ++block.b_count;
        blocks.push_back(block);
    }

    std::string out;
    out.append("--- ").append(label).append("\n+++ ").append(label).append("\n");
    const long context = diff_context_lines;
    for (std::size_t first = 0; first < blocks.size();) {
        std::size_t last = first;
        while (last + 1 < blocks.size() &&
               blocks[last + 1].a_start - (blocks[last].a_start + blocks[last].a_count) <= 2 * context) {
            ++last;
        }
        const long a_from = std::max(0L, blocks[first].a_start - context);
        const long a_to = std::min(a_size, blocks[last].a_start + blocks[last].a_count + context);
        const long b_from = std::max(0L, blocks[first].b_start - context);
        const long b_to = std::min(b_size, blocks[last].b_start + blocks[last].b_count + context);
        out.append("@@ -").append(range(a_from, a_to - a_from)).append(" +");
        out.append(range(b_from, b_to - b_from)).append(" @@\n");
        long i = a_from;
        for (std::size_t k = first; k <= last; ++k) {
            const Block& block = blocks[k];
            for (; i < block.a_start; ++i) append_line(out, ' ', a[static_cast<std::size_t>(i)]);
            for (long n = 0; n < block.a_count; ++n) append_line(out, '-', a[static_cast<std::size_t>(i++)]);
            for (long n = 0; n < block.b_count; ++n) {
                append_line(out, '+', b[static_cast<std::size_t>(block.b_start + n)]);
            }
        }
        for (; i < a_to; ++i) append_line(out, ' ', a[static_cast<std::size_t>(i)]);
        first = last + 1;
    }
    return out;
}

} // namespace tq::aitools
