#pragma once
// Minimum-cost perfect assignment on a square matrix: the potentials and
// augmenting paths method, O(n^3). One body serves the integer costs of
// speaker matching and the floating costs of the naming pass, so both break
// ties the same way: lower-numbered columns win.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace kit::diar {

// `cost(i, j)` for 1-based row i and column j of an n x n matrix; `infinity`
// must exceed every reduced cost. Returns, for each 1-based column j, its row
// (index 0 unused; 0 = no row). A row whose search finds no column (only
// possible when costs reach `infinity`) is left without one instead of
// looping forever.
template <class Cost, class CostOf>
std::vector<std::size_t> hungarian_rows_of_columns(std::size_t n, CostOf&& cost, Cost infinity) {
    std::vector<Cost> u(n + 1, Cost{});
    std::vector<Cost> v(n + 1, Cost{});
    std::vector<std::size_t> p(n + 1, 0);
    std::vector<std::size_t> way(n + 1, 0);
    std::vector<Cost> minv(n + 1);
    std::vector<bool> used(n + 1);
    for (std::size_t i = 1; i <= n; ++i) {
        p[0] = i;
        std::size_t j0 = 0;
        std::fill(minv.begin(), minv.end(), infinity);
        std::fill(used.begin(), used.end(), false);
        do {
            used[j0] = true;
            const std::size_t i0 = p[j0];
            Cost delta = infinity;
            std::size_t j1 = 0;
            for (std::size_t j = 1; j <= n; ++j) {
                if (used[j]) continue;
                const Cost cur = cost(i0, j) - u[i0] - v[j];
                if (cur < minv[j]) {
                    minv[j] = cur;
                    way[j] = j0;
                }
                if (minv[j] < delta) {
                    delta = minv[j];
                    j1 = j;
                }
            }
            for (std::size_t j = 0; j <= n; ++j) {
                if (used[j]) {
                    u[p[j]] += delta;
                    v[j] -= delta;
                } else {
                    minv[j] -= delta;
                }
            }
            if (j1 == 0) break;
            j0 = j1;
        } while (p[j0] != 0);
        if (p[j0] != 0) continue;
        do {
            const std::size_t j1 = way[j0];
            p[j0] = p[j1];
            j0 = j1;
        } while (j0 != 0);
    }
    p[0] = 0;
    return p;
}

}  // namespace kit::diar
