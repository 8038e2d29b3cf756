// Parameters of one block of variables inside one class, and everything
// that is computed per block: the block probabilities of the profiles, the
// block M-step (param_block.cpp), the generation of the correspondence
// between modalities and its stochastic improvement (correspondence.cpp).
// The kind that makes such blocks is registered in block_kinds.cpp.
#ifndef ZELKORA_PARAM_BLOCK_H
#define ZELKORA_PARAM_BLOCK_H

#include <Eigen/Dense>
#include <cstdint>
#include <memory>
#include <vector>

#include "block_law.h"
#include "datafile.h"
#include "model.h"
#include "rng.h"
#include "scaled.h"

namespace zk {
class block_kind;
}

class param_block final : public zk::block_law {
 public:
  std::vector<Eigen::VectorXd> alpha;  // independence part, one vector per variable
  Eigen::VectorXd tau;                 // dependency part, over the first variable's modalities
  Eigen::VectorXi qui_dpt;             // profiles lying on a path of delta, increasing
  Eigen::MatrixXi delta;               // d x m_0: column h is the path from modality h
  double rho = 0.0;                    // weight of the dependency part
  // The profiles of the data set with a missing answer (code 0), shared
  // with the data set the block was built on; null when there are none.
  // Such a profile takes from the independence part the product of the
  // alpha of its observed answers, and from the dependency part rho times
  // the sum of tau over the paths that agree with every observed answer.
  std::shared_ptr<const std::vector<int>> incomplete;
  // The block's variables (0-based columns of the data), in block order.
  Eigen::VectorXi block_vars;
  // Whether the lists of profiles (incomplete, qui_dpt, gap_paths) belong
  // to no data set: a block made from its parameters alone (the fitted
  // kind's from_parameters). The members of the block distribution below
  // then work on a copy listed for the profiles they are given
  // (listed_for), so that such a block gives what a block built on those
  // profiles gives; it joins no batch.
  bool unlisted = false;

  // The profiles with a gap in the block and, for each, the paths of delta
  // that agree with its observed answers (increasing): they depend on
  // delta and the codes only, so Qui_dpt lists them once and every E-step
  // and M-step sums tau over the listed paths. The list is used only for
  // the delta, variables, codes and profile list it was made from.
  struct GapPaths {
    std::vector<int> row;    // profile, in the order of `incomplete`
    std::vector<int> start;  // paths of row[r]: path[start[r] ... start[r + 1] - 1]
    std::vector<int> path;
    Eigen::MatrixXi delta;
    Eigen::VectorXi vars;
    const int* codes = nullptr;
    Eigen::Index rows = -1;
    Eigen::Index m0 = -1;
    const std::vector<int>* list = nullptr;
  };
  GapPaths gap_paths;

  param_block() = default;
  // Builds block b of class k with random continuous parameters and a
  // correspondence generated from the profiles weighted by counts * t. The
  // integer flag is accepted for the callers' sake and not read. Every
  // operation that draws takes the generator it draws from as its last
  // argument.
  param_block(int k, int b, const datafile& data, const model& m, const Eigen::VectorXd& t, int flag, zk::Rng& g);
  // Builds block b of class k with random continuous parameters around the
  // given correspondence G (d x m_0).
  param_block(int k, int b, const datafile& data, const model& m, const Eigen::MatrixXi& G, zk::Rng& g);
  param_block(const param_block& other) = default;
  param_block(param_block&& other) = default;
  param_block& operator=(const param_block& other) = default;
  param_block& operator=(param_block&& other) = default;
  virtual ~param_block() = default;

  void Qui_dpt(const Eigen::VectorXi& vars, const Eigen::MatrixXi& mat, const Eigen::MatrixXi& delta);
  Eigen::VectorXd proba_indpt(const Eigen::VectorXi& vars, const Eigen::MatrixXi& mat) const;
  Eigen::VectorXd proba_indpt(const Eigen::VectorXi& vars, const Eigen::MatrixXi& mat, const param_block& other) const;
  Eigen::VectorXd proba_dpt(const Eigen::VectorXi& vars, const Eigen::MatrixXi& mat) const;
  Eigen::VectorXd proba_dpt(const Eigen::VectorXi& vars, const Eigen::MatrixXi& mat, const param_block& other) const;
  // P_indpt + P_dpt (or P_indpt alone for one variable) written into out[0 .. n-1].
  void proba_block_into(const Eigen::VectorXi& vars, const Eigen::MatrixXi& mat, double* out) const;
  // The same into out, each entry also multiplied into post[i] (the E-step's
  // class product), in one pass for a block of one variable; out may be
  // null, and then only post is multiplied.
  void proba_block_times(const Eigen::VectorXi& vars, const Eigen::MatrixXi& mat, double* out, double* post) const;
  // proba_block_into, and with post the product post[i] *= out[i] too.
  void column_into(const Eigen::VectorXi& vars, const Eigen::MatrixXi& mat, double* out, double* post) const;

  // The block probability of profile i, and its two parts, carried as
  // scaled values: for the profiles whose product over the block's
  // variables leaves the normal range of doubles.
  zk::scaled proba_block_scaled(const Eigen::VectorXi& vars, const Eigen::MatrixXi& mat, Eigen::Index i) const;
  static zk::scaled indpt_scaled(const Eigen::VectorXi& vars, const Eigen::MatrixXi& mat, const param_block& src,
                                 Eigen::Index i);
  static double dpt_at(const Eigen::VectorXi& vars, const Eigen::MatrixXi& mat, const param_block& src, Eigen::Index i);

  // The natural logarithm of the block probability of row i of mat, on
  // the log scale throughout (ln(1 - rho) + sum of ln alpha, and
  // ln rho + ln tau, joined by the largest), for rows that were not fitted
  // (new data); code 0 is a missing answer, left out of the independence
  // product, and the dependency part then takes the tau of every path that
  // agrees with the observed answers.
  double log_proba_block(const Eigen::VectorXi& vars, const Eigen::MatrixXi& mat, Eigen::Index i) const;

  // The distribution of a block (block_law.h), on the block's own
  // variables; the operations above take them as an argument.
  const Eigen::VectorXi& variables() const override { return block_vars; }
  void Set_variables(const Eigen::VectorXi& vars) { block_vars = vars; }
  void probabilities(const Eigen::MatrixXi& profiles, double* out) const override {
    if (unlisted) return listed_for(profiles).probabilities(profiles, out);
    proba_block_into(block_vars, profiles, out);
  }
  void probabilities_times(const Eigen::MatrixXi& profiles, double* out, double* post) const override {
    if (unlisted) return listed_for(profiles).probabilities_times(profiles, out, post);
    proba_block_times(block_vars, profiles, out, post);
  }
  zk::scaled probability_scaled(const Eigen::MatrixXi& profiles, Eigen::Index i) const override {
    if (unlisted) return unlisted_scaled(profiles, i);
    return proba_block_scaled(block_vars, profiles, i);
  }
  double log_probability(const Eigen::MatrixXi& profiles, Eigen::Index i) const override {
    return log_proba_block(block_vars, profiles, i);
  }
  void mstep(const Eigen::MatrixXi& profiles, const double* proba, const double* te, double sum_te) override {
    if (unlisted) return unlisted_mstep(profiles, proba, te, sum_te);
    Mstep_weighted(block_vars, profiles, proba, te, sum_te);
  }
  // A copy of this block with incomplete, qui_dpt and the paths of the
  // gaps listed for the profiles mat as the generating constructors list
  // them for a data set's profiles (a profile with a missing answer in any
  // column is incomplete; a block of one variable lists no paths).
  param_block listed_for(const Eigen::MatrixXi& mat) const;
  // The same with the incomplete profiles given (increasing; null for none).
  param_block listed_for(const Eigen::MatrixXi& mat, std::shared_ptr<const std::vector<int>> incomplete_rows) const;
  std::unique_ptr<zk::block_law> moved_to(const Eigen::MatrixXi& profiles,
                                          std::shared_ptr<const std::vector<int>> incomplete_rows) const override {
    return std::make_unique<param_block>(listed_for(profiles, std::move(incomplete_rows)));
  }
  // The local fit (block_law::fit_to_weights) of a block of two or more
  // variables made on these profiles, none of which has a missing answer,
  // with finite parameters: the profiles off every path weigh in the M-step
  // and in the score through their weighted counts of each code alone, so
  // after one pass for those counts an M-step goes through the profiles on
  // the paths only.
  bool fit_to_weights(const Eigen::MatrixXi& profiles, const double* te, double sum_te, int iterations,
                      double& score) override;
  // A block of one variable re-estimates from the class weights alone.
  bool keeps_probabilities() const override { return block_vars.size() >= 2; }
  // A block of one variable goes through the profiles with the class's
  // other blocks of one variable of this kind: times_alone in the E-step,
  // Mstep_alone in the M-step. Null for a block of two or more variables.
  const zk::single_batch* batch() const override;
  // Every path of the correspondence set to the pattern of the block's
  // other variables, among the complete profiles of its first modality,
  // that adds most to the class's weighted log-likelihood with alpha, tau
  // and rho held (refit_paths).
  bool refit_discrete(const Eigen::MatrixXi& profiles, const double* te) override {
    if (unlisted) return unlisted_refit(profiles, te);
    return refit_paths(profiles, te);
  }
  bool refit_paths(const Eigen::MatrixXi& mat, const double* te);
  int free_parameters() const override;
  // The free parameters of a block whose variables have the modalities mod
  // (in block order): m_j - 1 per variable, and for two or more variables
  // the m_0 of the dependency part (tau and rho), one fewer for two
  // variables when the second has two modalities.
  static int free_parameters(const Eigen::VectorXi& mod);
  // The probabilities of the levels of the block's variable j (its place
  // in the block) in this class: (1 - rho) alpha_j plus rho times the tau
  // of the paths through each level (summed in extended precision, in the
  // order of the paths).
  Eigen::VectorXd marginal(Eigen::Index j) const override;
  // Per variable, m codes drawn from alpha[j]; then, for a dependency part
  // of positive weight, m uniforms u_i, and every individual with u_i < rho
  // takes the path of a draw from tau (one draw per such individual, in
  // order).
  void draw(int m, zk::Draws& source, int* out) const override;
  zk::BlockParameters parameters() const override;
  std::unique_ptr<zk::block_law> clone() const override { return std::make_unique<param_block>(*this); }

  // This kind as the mixture makes it (block_kinds.h): it takes every
  // block; a fresh start is the generating constructor with the profiles'
  // class weights; a restart in a neighbouring structure then improves the
  // correspondence by Optimise_gamma (zk::Options::proposals proposals)
  // when the block has two or more variables and its first variable shows
  // a code above zk::Options::optimise_above; from R's parameters it takes
  // the variables, alpha, rho, tau and delta as they are given.
  static std::shared_ptr<const zk::block_kind> kind();

  static Eigen::VectorXd uniform(int n, zk::Rng& g);
  int isNaN() const;

  const std::vector<Eigen::VectorXd>& Get_alpha() const { return alpha; }
  const Eigen::VectorXd& Get_tau() const { return tau; }
  const Eigen::MatrixXi& Get_delta() const { return delta; }
  double Get_rho() const { return rho; }

  // proba: the block probability of every profile from the last E-step;
  // t: the class weights of the profiles, e: their counts.
  // A block whose independence part has no weight left keeps its alpha.
  void Mstep(const Eigen::VectorXi& vars, const Eigen::MatrixXi& mat, const Eigen::Ref<const Eigen::VectorXd>& proba,
             const Eigen::VectorXd& t, const Eigen::VectorXd& e);
  // The M-step with the class weights already multiplied by the counts:
  // te[i] = t[i] * e[i] (the same products the form above forms), sum_te
  // their sum in increasing order of i.
  void Mstep_weighted(const Eigen::VectorXi& vars, const Eigen::MatrixXi& mat, const double* proba, const double* te,
                      double sum_te);
  // The same for blocks of one variable of one class (blocks[s] on column
  // cols[s], all with the weights te; a block of one variable goes through
  // it alone): one pass over the profiles adds te[i] to the count of every
  // block's code, each count summing the profiles in increasing order, the
  // weight of a missing answer spread as the block's current probabilities.
  static void Mstep_alone(param_block* const* blocks, const int* cols, std::size_t nb, const Eigen::MatrixXi& mat,
                          const double* te);
  // The E-step's class product for blocks of one variable (blocks[s] on
  // column cols[s]): post[i] times each block's (1 - rho) alpha[code], the
  // blocks in the order given, several of them in one pass over the
  // profiles. No column of block probabilities is written (such a block
  // keeps none).
  static void times_alone(const param_block* const* blocks, const int* cols, std::size_t nb, const Eigen::MatrixXi& mat,
                          double* post);
  // w: the independence share of every profile; t, e as for Mstep.
  param_block actu_param(const Eigen::VectorXi& vars, const Eigen::MatrixXi& mat, const Eigen::VectorXd& w,
                         const Eigen::VectorXd& t, const Eigen::VectorXd& e, param_block B) const;

  void Genere_gamma(int k, int b, const datafile& data, const model& m, const Eigen::VectorXd& t, zk::Rng& g);
  static Eigen::MatrixXi Genere_possible_gam(int a, int n);
  static double Proba_bloc_gamma(const Eigen::MatrixXi& X, const Eigen::VectorXd& w, const Eigen::MatrixXi& G,
                                 zk::Rng& g);
  // What every map of one pair of variables is scored on: each profile's
  // pair of codes as one number, and the sum of the weights.
  struct PairCells {
    std::vector<int> cell;
    double weight = 0.0;
    int a = 0;
  };
  static void pair_cells(const Eigen::MatrixXi& X, const Eigen::VectorXd& w, int a, PairCells& out);
  // Proba_bloc_gamma of a map G of a columns, from the pair's cells.
  static double pair_score(const Eigen::MatrixXi& X, const Eigen::VectorXd& w, const PairCells& pc,
                           const Eigen::MatrixXi& G, zk::Rng& g);
  void Genere_gamma3(int k, int b, const datafile& data, const model& m, const Eigen::VectorXd& t, zk::Rng& g);
  void Genere_gamma2(const Eigen::VectorXi& m, zk::Rng& g);

  // t: the class weights of the profiles, e: their counts; N proposals.
  double Estime_theta_cond(int k, int b, const datafile& data, const model& m, const Eigen::VectorXd& t,
                           const Eigen::MatrixXi& G, const Eigen::VectorXd& e, zk::Rng& g) const;
  param_block Optimise_gamma(int k, int b, const datafile& data, const model& m, int N, const Eigen::VectorXd& t,
                             const Eigen::VectorXd& e, zk::Rng& rng);

  // The block of the variables vars (block order) made without a draw from
  // blocks of the same class that hold some of them (each variable in at
  // most one part) and the class weights t of the profiles: alpha carried
  // over from the parts (a variable in none takes its weighted margin);
  // with two variables or more, when the first variable is the first of a
  // part of two or more, that part's paths on its variables, its tau and
  // rho; every other variable takes, on each path, its code of greatest
  // weight among the profiles on the path so far (the complete profiles of
  // the path's first modality otherwise, its weighted mode last). Without
  // such a part tau and rho are the weights of the paths. A block of one
  // variable has alpha alone. The block is then fitted (mstep,
  // refit_paths).
  static param_block joined(const datafile& data, const Eigen::VectorXi& vars,
                            const std::vector<const param_block*>& parts, const Eigen::VectorXd& t);

  // How many draws the generating constructor makes for a block whose
  // variables have the modalities mod (in block order), and how many
  // Optimise_gamma makes with N proposals: both depend on the modalities
  // alone, so they are known before the operation runs.
  static std::uint64_t draws_of_generation(const Eigen::VectorXi& mod);
  static std::uint64_t draws_of_optimisation(const Eigen::VectorXi& mod, int N);

 private:
  // The members of the block distribution for an unlisted block: on a copy
  // listed for the profiles (for profile i alone, its row), the estimates
  // taken back.
  zk::scaled unlisted_scaled(const Eigen::MatrixXi& profiles, Eigen::Index i) const;
  void unlisted_mstep(const Eigen::MatrixXi& profiles, const double* proba, const double* te, double sum_te);
  bool unlisted_refit(const Eigen::MatrixXi& profiles, const double* te);
  void draw_continuous(const Eigen::VectorXi& mod, zk::Rng& g);
  bool draw_start(const Eigen::VectorXi& mod, zk::Rng& g);
  // The re-estimation of alpha, tau and rho shared by the mixture's M-step
  // and the conditional estimation of a correspondence; they differ only in
  // the choices named here.
  struct Reestimation {
    // share[i] is the dependency share z_i of profile i (the mixture step
    // derives it from the E-step), otherwise its independence share w_i
    // (given by the conditional estimation).
    bool share_is_dependency;
    // With no independence weight left, alpha keeps its values (rather
    // than 0/0).
    bool keep_alpha_without_weight;
    // alpha is accumulated from true zeros; otherwise from its entries
    // multiplied by 0, so that an entry that is not a number stays one.
    bool alpha_from_true_zeros;
  };
  static constexpr Reestimation mixture_step{true, true, true};
  static constexpr Reestimation conditional_step{false, false, false};
  // The parameters a reestimation moves (alpha, tau, rho) into out, and
  // whether they are still those bit for bit.
  void save_state(std::vector<double>& out) const;
  bool same_state(const std::vector<double>& saved) const;
  // te[i] = t[i] * e[i], sum_te their sum from the left.
  void reestimate(const Eigen::VectorXi& vars, const Eigen::MatrixXi& mat, const double* share, const double* te,
                  double sum_te, const Reestimation& rule);
  static void indpt_into(const Eigen::VectorXi& vars, const Eigen::MatrixXi& mat, const param_block& src, double* out);
  static double dependency_share(const Eigen::VectorXi& vars, const Eigen::MatrixXi& mat, const param_block& src,
                                 Eigen::Index i, double pd);
  static double independence_share(const Eigen::VectorXi& vars, const Eigen::MatrixXi& mat, const param_block& src,
                                   Eigen::Index i, double pind, double pdpt);
  static double log_block_probability(const Eigen::VectorXi& vars, const Eigen::MatrixXi& mat, const param_block& src,
                                      Eigen::Index i, double plain);
  static void dpt_into(const Eigen::VectorXi& vars, const Eigen::MatrixXi& mat, const param_block& src, double* out);
  // Whether path h of delta agrees with every observed answer of profile i
  // (c0: the code of its first variable, 0 when missing).
  bool on_path(const Eigen::VectorXi& vars, const Eigen::MatrixXi& mat, Eigen::Index i, int c0, Eigen::Index h) const;
  // For profile i: false when it answers every variable of the block;
  // otherwise true, with s the sum of tau[h] (from `tau`) over the paths h
  // of delta that agree with every observed answer.
  bool paths_of_gap(const Eigen::VectorXi& vars, const Eigen::MatrixXi& mat, const double* tau, Eigen::Index i,
                    double& s) const;
  // The listed paths of the profiles with a gap, when the list was made for
  // these variables, codes and the block's current delta; null otherwise
  // (the callers then test every path).
  const GapPaths* listed_gaps(const Eigen::VectorXi& vars, const Eigen::MatrixXi& mat) const;
  void list_gap_paths(const Eigen::VectorXi& vars, const Eigen::MatrixXi& mat);
  // The sum of t over the listed paths of entry r, in increasing path order.
  static double listed_sum(const GapPaths& gp, std::size_t r, const double* t) {
    double s = 0.0;
    for (int p = gp.start[r]; p < gp.start[r + 1]; ++p) s += t[gp.path[p]];
    return s;
  }
  // The expected counts of the dependency part from the profiles with a
  // gap in the block: the weight g of profile i (te[i] * share[i], or
  // (1 - share[i]) * te[i] when `complement`) spread over the paths that
  // agree with it in proportion to told (tau before the M-step); adds to
  // tau and rho.
  void spread_gaps(const Eigen::VectorXi& vars, const Eigen::MatrixXi& mat, const std::vector<double>& told,
                   const double* te, const double* share, bool complement);
};

#endif
