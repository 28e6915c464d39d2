/*
 * Clusters embeddings by repeatedly merging the two nodes with the closest centroids, then cuts
 * the resulting tree into flat labels. agglomerative_labels passes the merge list of
 * centroid_linkage to cut_linkage; merge m stands for node n + m in both, so the order of the list
 * matters. During linking, the node vectors, the list of active nodes and a min-heap of
 * nearest-lower-node candidates must be kept in step. Distances stay squared until the linkage is
 * complete. A NaN distance stops it, and each embedding then becomes its own cluster.
 */
#include "kit-diar/ahc.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace kit::diar {
namespace {

constexpr std::size_t kUnset = std::numeric_limits<std::size_t>::max();

// Node vectors in one table: rows 0 .. N-1 are the normalised embeddings,
// row N + m is the centroid created by merge m.
struct NodeVectors {
    std::size_t count = 0;
    std::size_t dim = 0;
    std::vector<double> values;

    [[nodiscard]] const double* row(std::size_t node) const { return values.data() + node * dim; }
    [[nodiscard]] double* row(std::size_t node) { return values.data() + node * dim; }
};

// The one-pair counterpart of distances_sq8, for rows left over after full blocks of eight.
// Results of both are compared with each other, so a different order of additions here could
// change which of two near-equal nodes wins.
double centroid_distance_sq(const NodeVectors& nodes, std::size_t a, std::size_t b) {
    const double* x = nodes.row(a);
    const double* y = nodes.row(b);
    double sum = 0.0;
    for (std::size_t d = 0; d < nodes.dim; ++d) {
        const double diff = x[d] - y[d];
        sum += diff * diff;
    }
    return sum;
}

// Eight distances from one vector at once, for the scans that dominate the
// linkage. Every lane sums its squared differences in component order with
// plain IEEE additions and multiplications (no contraction), exactly like
// centroid_distance_sq: the vectors only lay four sums side by side, so the
// results are bit for bit the same on every instruction set.
using Lanes = double __attribute__((vector_size(32)));

[[gnu::always_inline]] inline void load_lanes(Lanes& v, const double* p) { std::memcpy(&v, p, sizeof v); }

// Four rows' components d .. d+3 turned into four lane vectors, one per
// component, each holding that component of the four rows.
struct Columns {
    Lanes c0, c1, c2, c3;
};

[[gnu::always_inline]] inline void transpose(Columns& out, const double* r0, const double* r1, const double* r2,
                                             const double* r3) {
    Lanes a, b, c, e;
    load_lanes(a, r0);
    load_lanes(b, r1);
    load_lanes(c, r2);
    load_lanes(e, r3);
    // With a = a0..a3 and b = b0..b3, the even shuffle gives a0 b0 a2 b2 and the odd one a1 b1 a3
    // b3. Joining the low halves of ab_even and ce_even gives a0 b0 c0 e0, component 0 of the four
    // rows; the high halves give component 2.
    const Lanes ab_even = __builtin_shufflevector(a, b, 0, 4, 2, 6);
    const Lanes ab_odd = __builtin_shufflevector(a, b, 1, 5, 3, 7);
    const Lanes ce_even = __builtin_shufflevector(c, e, 0, 4, 2, 6);
    const Lanes ce_odd = __builtin_shufflevector(c, e, 1, 5, 3, 7);
    out.c0 = __builtin_shufflevector(ab_even, ce_even, 0, 1, 4, 5);
    out.c1 = __builtin_shufflevector(ab_odd, ce_odd, 0, 1, 4, 5);
    out.c2 = __builtin_shufflevector(ab_even, ce_even, 2, 3, 6, 7);
    out.c3 = __builtin_shufflevector(ab_odd, ce_odd, 2, 3, 6, 7);
}

// Lane k of low belongs to y[k], lane k of high to y[k + 4]. The clone that suits the processor is
// picked at run time. The avx2 target does not enable fused multiply-add; a target that does could
// round u * u and the sum in one step and break the match with centroid_distance_sq.
__attribute__((target_clones("avx2", "default"))) void distances_sq8(const double* x, const double* const (&y)[8],
                                                                     std::size_t dim, double (&out)[8]) {
    Lanes low = {0.0, 0.0, 0.0, 0.0};
    Lanes high = {0.0, 0.0, 0.0, 0.0};
    std::size_t d = 0;
    for (; d + 4 <= dim; d += 4) {
        Columns p, q;
        transpose(p, y[0] + d, y[1] + d, y[2] + d, y[3] + d);
        transpose(q, y[4] + d, y[5] + d, y[6] + d, y[7] + d);
        const Lanes x0 = {x[d], x[d], x[d], x[d]};
        const Lanes x1 = {x[d + 1], x[d + 1], x[d + 1], x[d + 1]};
        const Lanes x2 = {x[d + 2], x[d + 2], x[d + 2], x[d + 2]};
        const Lanes x3 = {x[d + 3], x[d + 3], x[d + 3], x[d + 3]};
        Lanes u = x0 - p.c0, v = x0 - q.c0;
        low += u * u;
        high += v * v;
        u = x1 - p.c1;
        v = x1 - q.c1;
        low += u * u;
        high += v * v;
        u = x2 - p.c2;
        v = x2 - q.c2;
        low += u * u;
        high += v * v;
        u = x3 - p.c3;
        v = x3 - q.c3;
        low += u * u;
        high += v * v;
    }
    // Handles the last dim % 4 components: for dim = 10 the loop above covers 0 to 7, this one 8
    // and 9.
    for (; d < dim; ++d) {
        const Lanes xd = {x[d], x[d], x[d], x[d]};
        const Lanes p = {y[0][d], y[1][d], y[2][d], y[3][d]};
        const Lanes q = {y[4][d], y[5][d], y[6][d], y[7][d]};
        const Lanes u = xd - p, v = xd - q;
        low += u * u;
        high += v * v;
    }
    for (int k = 0; k < 4; ++k) {
        out[k] = low[k];
        out[k + 4] = high[k];
    }
}

constexpr std::size_t kBlock = 8;

// Doubly linked list of the active node numbers, ascending. A removed node
// has successor 0 (no active node can have 0 as its successor).
struct ActiveList {
    // The first active node has no lower neighbour, hence no candidate, and stays out of the heap
    // in centroid_linkage.
    std::size_t start = 0;
    std::vector<std::size_t> next;
    std::vector<std::size_t> prev;

    // Numbers of centroids not created yet are linked too, so a new centroid needs no insertion,
    // but scans must pass a limit that ends before them.
    explicit ActiveList(std::size_t size) : next(size), prev(size) {
        for (std::size_t i = 0; i < size; ++i) {
            next[i] = i + 1;
            prev[i] = i == 0 ? 0 : i - 1;
        }
    }
    [[nodiscard]] bool active(std::size_t node) const { return next[node] != 0; }
};

void active_list_remove(ActiveList& list, std::size_t node) {
    // The new first node keeps its old prev entry, which is not read: removing a first node takes
    // this branch.
    if (node == list.start) {
        list.start = list.next[node];
    } else {
        const std::size_t p = list.prev[node];
        const std::size_t s = list.next[node];
        list.next[p] = s;
        if (s < list.prev.size()) list.prev[s] = p;
    }
    list.next[node] = 0;
}

// Indexed binary min-heap over node numbers, keyed by their candidate
// distance.
struct CandidateHeap {
    std::vector<std::size_t> nodes;     // position -> node
    std::vector<std::size_t> position;  // node -> position
    std::size_t size = 0;
    // Points at the linkage's candidate distances. Changing a distance does not reorder the heap,
    // so the caller must sift the node afterwards.
    const std::vector<double>* keys = nullptr;

    [[nodiscard]] double key_at(std::size_t p) const { return (*keys)[nodes[p]]; }

    void swap_positions(std::size_t p, std::size_t q) {
        std::swap(nodes[p], nodes[q]);
        position[nodes[p]] = p;
        position[nodes[q]] = q;
    }
};

void heap_sift_down(CandidateHeap& heap, std::size_t p) {
    while (2 * p + 1 < heap.size) {
        const std::size_t left = 2 * p + 1;
        const std::size_t right = left + 1;
        std::size_t child = left;
        if (!(heap.key_at(left) < heap.key_at(p))) {
            if (right < heap.size && heap.key_at(right) < heap.key_at(p)) {
                child = right;
            } else {
                return;
            }
        } else if (right < heap.size && heap.key_at(right) < heap.key_at(left)) {
            child = right;
        }
        heap.swap_positions(p, child);
        p = child;
    }
}

void heap_sift_up(CandidateHeap& heap, std::size_t p) {
    while (p > 0 && heap.key_at(p) < heap.key_at((p - 1) / 2)) {
        heap.swap_positions(p, (p - 1) / 2);
        p = (p - 1) / 2;
    }
}

// The node must be in the heap, since position is stale for others. The last node fills the gap
// and may come from another branch, so its key is compared with the removed node's, which must
// still be unchanged, to choose the direction.
void heap_remove(CandidateHeap& heap, std::size_t node) {
    heap.size -= 1;
    const std::size_t p = heap.position[node];
    if (p == heap.size) return;
    const std::size_t moved = heap.nodes[heap.size];
    heap.nodes[p] = moved;
    heap.position[moved] = p;
    if ((*heap.keys)[moved] <= (*heap.keys)[node]) {
        heap_sift_up(heap, p);
    } else {
        heap_sift_down(heap, p);
    }
}

struct Nearest {
    std::size_t node = 0;
    double distance = std::numeric_limits<double>::infinity();
    bool nan = false;
};

// The first active node below `limit` at the smallest distance from `node`.
Nearest nearest_active_below(const NodeVectors& nodes, const ActiveList& list, std::size_t node, std::size_t limit) {
    // Starting from the first active node leaves a valid partner even when all distances are
    // infinite and the strict comparison accepts none.
    Nearest best{.node = list.start};
    std::size_t block[kBlock] = {};
    std::size_t filled = 0;
    auto consider = [&](std::size_t candidate, double d) {
        // NaN fails every comparison, so without this flag it would be passed over silently.
        if (std::isnan(d)) best.nan = true;
        if (d < best.distance) {
            best.distance = d;
            best.node = candidate;
        }
    };
    const double* x = nodes.row(node);
    for (std::size_t j = list.start; j < limit; j = list.next[j]) {
        block[filled++] = j;
        if (filled == kBlock) {
            const double* rows[kBlock];
            for (std::size_t k = 0; k < kBlock; ++k) rows[k] = nodes.row(block[k]);
            double d[kBlock];
            distances_sq8(x, rows, nodes.dim, d);
            for (std::size_t k = 0; k < kBlock; ++k) consider(block[k], d[k]);
            if (best.nan) return best;
            filled = 0;
        }
    }
    for (std::size_t k = 0; k < filled; ++k) consider(block[k], centroid_distance_sq(nodes, node, block[k]));
    return best;
}

// Needs at least one embedding. The first sets the dimension: shorter vectors are padded with
// zeros, longer ones cut off. A vector whose squared sum is zero or NaN is copied unscaled, so a
// NaN surfaces later in the distances.
NodeVectors normalised_nodes(std::span<const std::vector<double>> embeddings) {
    NodeVectors nodes;
    nodes.count = embeddings.size();
    nodes.dim = embeddings.front().size();
    // Holds all 2N - 1 nodes from the start, so row pointers stay valid while centroids are
    // written.
    nodes.values.assign((2 * nodes.count - 1) * nodes.dim, 0.0);
    for (std::size_t i = 0; i < nodes.count; ++i) {
        const std::vector<double>& e = embeddings[i];
        const std::size_t len = std::min(e.size(), nodes.dim);
        double sum_sq = 0.0;
        for (std::size_t d = 0; d < len; ++d) sum_sq += e[d] * e[d];
        const double scale = sum_sq > 0.0 ? 1.0 / std::sqrt(sum_sq) : 1.0;
        double* out = nodes.row(i);
        for (std::size_t d = 0; d < len; ++d) out[d] = sum_sq > 0.0 ? e[d] * scale : e[d];
    }
    return nodes;
}

}  // namespace

// A node's candidate is its nearest active node with a lower number, so each pair is examined from
// its higher end. Fewer than two embeddings give no merges.
AhcLinkage centroid_linkage(std::span<const std::vector<double>> embeddings) {
    AhcLinkage result;
    const std::size_t n = embeddings.size();
    if (n < 2) return result;
    NodeVectors nodes = normalised_nodes(embeddings);
    const std::size_t total_nodes = 2 * n - 1;

    std::vector<double> node_size(total_nodes, 1.0);
    ActiveList list(2 * n);
    std::vector<std::size_t> candidate(total_nodes, 0);
    std::vector<double> candidate_distance(total_nodes, std::numeric_limits<double>::infinity());

    auto fail = [&result]() -> AhcLinkage& {
        result.failed = true;
        return result;
    };

    // Initial candidates: the nearest lower embedding of every embedding.
    for (std::size_t i = 1; i < n; ++i) {
        std::size_t best_node = 0;
        double best = std::numeric_limits<double>::infinity();
        bool nan = false;
        std::size_t j = 0;
        const double* x = nodes.row(i);
        // All embeddings are still active, so rows are taken by plain index: for i = 11 one block
        // covers 0 to 7 and the loop after it 8 to 10.
        for (; j + kBlock <= i; j += kBlock) {
            const double* rows[kBlock];
            for (std::size_t k = 0; k < kBlock; ++k) rows[k] = nodes.row(j + k);
            double d[kBlock];
            distances_sq8(x, rows, nodes.dim, d);
            for (std::size_t k = 0; k < kBlock; ++k) {
                nan = nan || std::isnan(d[k]);
                if (d[k] < best) {
                    best = d[k];
                    best_node = j + k;
                }
            }
        }
        for (; j < i; ++j) {
            const double d = centroid_distance_sq(nodes, i, j);
            nan = nan || std::isnan(d);
            if (d < best) {
                best = d;
                best_node = j;
            }
        }
        if (nan) return fail();
        candidate[i] = best_node;
        candidate_distance[i] = best;
    }

    CandidateHeap heap;
    heap.keys = &candidate_distance;
    // Node 0 has no lower neighbour and stays out. The heap does not grow later: a merge removes
    // one node and gives the new centroid the slot of another.
    heap.size = n - 1;
    heap.nodes.resize(n - 1);
    heap.position.assign(total_nodes, 0);
    for (std::size_t k = 1; k < n; ++k) {
        heap.nodes[k - 1] = k;
        heap.position[k] = k - 1;
    }
    for (std::size_t p = heap.size / 2; p-- > 0;) heap_sift_down(heap, p);

    result.merges.reserve(n - 1);
    for (std::size_t m = 0; m + 1 < n; ++m) {
        std::size_t a = 0;
        std::size_t b = 0;
        // Candidates are refreshed lazily. A new centroid gets a higher number than all existing
        // nodes, so the active nodes below a can only become fewer, and an outdated distance is
        // never too large. The top of the heap is therefore the true minimum once its candidate is
        // active; until then it is rescanned and sinks.
        for (;;) {
            a = heap.nodes[0];
            b = candidate[a];
            if (list.active(b)) break;
            const Nearest fresh = nearest_active_below(nodes, list, a, a);
            if (fresh.nan) return fail();
            candidate[a] = fresh.node;
            candidate_distance[a] = fresh.distance;
            heap_sift_down(heap, heap.position[a]);
        }
        const double a_distance = candidate_distance[a];
        result.merges.push_back({std::min(a, b), std::max(a, b), a_distance});
        // The last merge makes the root, whose centroid is not needed; for n = 3 this happens at m
        // = 1.
        if (m + 2 == n) break;

        // Must be read before the removals, which can move list.start.
        const bool b_was_smallest = list.start == b;
        active_list_remove(list, a);
        active_list_remove(list, b);

        const std::size_t c = n + m;
        const double sa = node_size[a];
        const double sb = node_size[b];
        node_size[c] = sa + sb;
        {
            const double* va = nodes.row(a);
            const double* vb = nodes.row(b);
            double* vc = nodes.row(c);
            const double sc = sa + sb;
            // Weighting by size makes vc the mean of the normalised embeddings below c, not
            // normalised again: sizes 3 and 1 give (3 va + vb) / 4.
            for (std::size_t d = 0; d < nodes.dim; ++d) vc[d] = (sa * va[d] + sb * vb[d]) / sc;
        }
        const Nearest near_c = nearest_active_below(nodes, list, c, c);
        if (near_c.nan) return fail();
        candidate[c] = near_c.node;
        candidate_distance[c] = near_c.distance;

        // The heap must hold every active node but the first. If b was first, it was not in the
        // heap, and the node that is now first must leave: with four embeddings, a = 2 and b = 0,
        // node 1 leaves and node 4 takes the slot of 2. Otherwise b leaves.
        heap_remove(heap, b_was_smallest ? list.start : b);
        // Looked up after the removal, which may have moved a.
        const std::size_t p = heap.position[a];
        heap.nodes[p] = c;
        heap.position[c] = p;
        if (near_c.distance <= a_distance) {
            heap_sift_up(heap, p);
        } else {
            heap_sift_down(heap, p);
        }
    }

    for (AhcMerge& merge : result.merges) merge.height = std::sqrt(merge.height);
    return result;
}

std::vector<std::size_t> cut_linkage(std::size_t count, const AhcLinkage& linkage, double cut) {
    std::vector<std::size_t> labels(count, kUnset);
    if (count == 0) return labels;
    std::size_t counter = 0;

    // A linkage that does not describe a tree over `count` embeddings (failed,
    // or handed in from elsewhere with bad node numbers) is treated as failed.
    bool usable = !linkage.failed && linkage.merges.size() + 1 == count;
    std::vector<bool> referenced(usable ? 2 * count - 1 : 0, false);
    for (std::size_t m = 0; usable && m < linkage.merges.size(); ++m) {
        const AhcMerge& merge = linkage.merges[m];
        // Merge m may name only earlier nodes, and each node once. The count - 1 merges then use
        // all nodes but the root, so the walk below ends and meets each embedding once.
        usable = merge.smaller < count + m && merge.larger < count + m && merge.smaller != merge.larger &&
                 !referenced[merge.smaller] && !referenced[merge.larger];
        if (usable) referenced[merge.smaller] = referenced[merge.larger] = true;
    }

    if (!usable) {
        for (std::size_t i = 0; i < count; ++i) labels[i] = i;
        counter = count;
    } else if (count > 1) {
        // The braces make a vector of one element, the root's number, not a vector of that length.
        std::vector<std::size_t> stack{2 * count - 2};
        std::vector<std::size_t> below;
        while (!stack.empty()) {
            const std::size_t u = stack.back();
            stack.pop_back();
            if (u < count) {
                if (labels[u] == kUnset) labels[u] = counter++;
                continue;
            }
            const AhcMerge& merge = linkage.merges[u - count];
            if (merge.height > cut) {
                stack.push_back(merge.smaller);
                stack.push_back(merge.larger);
                continue;
            }
            // The whole subtree becomes one cluster, even if a merge inside it is higher than the
            // cut: centroid linkage does not guarantee that heights grow toward the root.
            below.assign(1, u);
            while (!below.empty()) {
                const std::size_t v = below.back();
                below.pop_back();
                if (v < count) {
                    labels[v] = counter;
                } else {
                    below.push_back(linkage.merges[v - count].smaller);
                    below.push_back(linkage.merges[v - count].larger);
                }
            }
            ++counter;
        }
    }
    for (std::size_t& label : labels) {
        if (label == kUnset) label = counter++;
    }

    // Renumber by first appearance.
    std::vector<std::size_t> renumbered(counter, kUnset);
    std::size_t next = 0;
    for (std::size_t& label : labels) {
        // The walk visits larger children first, so its numbers follow the tree, not the input:
        // labels {2, 0, 2, 1} become {0, 1, 0, 2}.
        if (renumbered[label] == kUnset) renumbered[label] = next++;
        label = renumbered[label];
    }
    return labels;
}

std::vector<std::size_t> agglomerative_labels(std::span<const std::vector<double>> embeddings) {
    const std::size_t n = embeddings.size();
    if (n == 0) return {};
    // Embeddings without components cannot be told apart, so they share label 0.
    if (n == 1 || embeddings.front().empty()) return std::vector<std::size_t>(n, 0);
    return cut_linkage(n, centroid_linkage(embeddings));
}

}  // namespace kit::diar
