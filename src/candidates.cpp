/*
 * Sizes, queues, fits and hands back the candidate fits of a search move. Structures are queued
 * with add(), which fixes where each one's draws begin. The fits then run in parallel, each on its
 * own generator placed at that point, and take() moves a finished one out. Since the draw offsets
 * are set at queueing time, the thread schedule cannot change a result.
 */
#include "candidates.h"

#include <stdexcept>

#include "options.h"

namespace zk {

std::size_t wave_size(const model& m, Eigen::Index profiles, std::size_t count) {
  const double budget = Options::candidate_budget;
  const double bytes = parameters::probability_bytes(m, profiles);
  // The quotient is compared as a double before the cast, so a huge one is never converted. With a
  // budget of 100 and 30 bytes per fit, 8 candidates give waves of 3.
  return bytes > 0.0 && budget / bytes < static_cast<double>(count)
             ? std::max<std::size_t>(1, static_cast<std::size_t>(budget / bytes))
             : std::max<std::size_t>(1, count);
}

int free_label(const Eigen::MatrixXi& omega, Eigen::Index k) {
  const int d = static_cast<int>(omega.cols());
  // One slot more than there are variables: labels 0, 1, 2 on three variables leave 3 free, while
  // 0, 2, 0 leave 1.
  std::vector<char> used(static_cast<std::size_t>(d) + 1, 0);
  for (int j = 0; j < d; ++j)
    if (omega(k, j) >= 0 && omega(k, j) <= d) used[omega(k, j)] = 1;
  int b = 0;
  while (b <= d && used[b]) ++b;
  return b;
}

Eigen::MatrixXd posteriors(const parameters& p) {
  const Eigen::Index n = p.proba_post.rows(), K = p.proba_post.cols();
  Eigen::MatrixXd t(n, K);
  for (Eigen::Index i = 0; i < n; ++i) {
    double s = 0.0;
    for (Eigen::Index l = 0; l < K; ++l) s += p.proba_post(i, l);
    for (Eigen::Index l = 0; l < K; ++l) t(i, l) = s == 0.0 ? 1.0 / static_cast<double>(K) : p.proba_post(i, l) / s;
  }
  return t;
}

void refit_class_paths(const datafile& data, const model& m, parameters& p, int k, int iterations) {
  if (iterations <= 0) return;
  const Eigen::Index n = data.mat_datafile.rows();
  const Eigen::MatrixXd t = posteriors(p);
  std::vector<double> te(static_cast<std::size_t>(n));
  // The weights are formed once, before any path changes, so every block of the class is refitted
  // against the same posteriors.
  for (Eigen::Index i = 0; i < n; ++i) te[i] = t(i, k) * data.eff_datafile[i];
  bool changed = false;
  for (block_slot& b : p.param_blocks[static_cast<std::size_t>(k)])
    if (b && b->refit_discrete(data.mat_datafile, te.data())) changed = true;
  if (changed) p.Estimation_continue(iterations, data, m);
}

// Both references are kept, so data and from must outlive this object, and from must not change
// before the last fit.
NeighbourFits::NeighbourFits(const datafile& data, const Candidate& from, int k, int path_iterations)
    : data_(data), from_(from), k_(k), path_iterations_(path_iterations) {}

void NeighbourFits::add(const Eigen::MatrixXi& omega) {
  structures_.emplace_back(omega, from_.structure.nbcl);
  consumes_.push_back(from_.fit.draws_of_neighbour_start(data_, structures_.back(), from_.structure, k_));
  // Recorded before total_ grows: candidates drawing 5 and 7 numbers start at 0 and 5, with total_
  // at 12.
  starts_.push_back(total_);
  total_ += consumes_.back();
  // The empty slot lets parallel fits assign by index without resizing the vector.
  fits_.emplace_back();
}

void NeighbourFits::fit_one(std::size_t i, const Rng& g, const Callback& on_fit) {
  if (on_fit) on_fit();
  Rng stream = g.ahead(starts_[i]);
  const std::uint64_t before = stream.draws();
  fits_[i] = parameters(data_, structures_[i], from_.structure, from_.fit, k_, stream);
  if (stream.draws() - before != consumes_[i])
    throw std::logic_error("a candidate fit made another number of draws than predicted");
  refit_class_paths(data_, structures_[i], fits_[i], k_, path_iterations_);
  fits_[i].release_probabilities();
}

void NeighbourFits::fit(std::size_t first, std::size_t n, const Rng& g, const Callback& on_fit,
                        const std::function<void()>& also) {
  const std::size_t tasks = also ? n + 1 : n;
  for_each_index(tasks, [&](std::size_t j) {
    if (j == n)
      also();
    else
      fit_one(first + j, g, on_fit);
  });
}

void NeighbourFits::fit_all(const Rng& g, const Callback& on_fit, const std::function<void()>& also) {
  const std::size_t N = size();
  const std::size_t count = also ? N + 1 : N;
  in_waves(count, wave(count), [&](std::size_t i) {
    if (i == N)
      also();
    else
      fit_one(i, g, on_fit);
  });
}

Candidate NeighbourFits::take(std::size_t i) {
  // Candidate i can be taken only once, as its slots are left moved-from; the next line therefore
  // reads c.structure.
  Candidate c{std::move(structures_[i]), std::move(fits_[i])};
  c.fit.Probapost(c.structure, data_.mat_datafile);
  return c;
}

}  // namespace zk
