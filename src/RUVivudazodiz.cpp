// The R boundary: the .Call entry points, the conversion and checking of
// their arguments, the search runs and the result list. This is the only
// unit that knows about R; the core it calls sees Eigen and the standard
// library alone.
#include <Rcpp.h>
#include <R_ext/Rdynload.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <tbb/task_arena.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "MCMCAlgo.h"
#include "block_kinds.h"
#include "datafile.h"
#include "model.h"
#include "parallel.h"
#include "rng.h"
#include "runs.h"

using Eigen::MatrixXi;
using Eigen::VectorXd;
using Eigen::VectorXi;
using zk::RunResult;
using zk::RunSpec;
using zk::Sequence;

namespace {

// Largest number of modalities of one variable that the core accepts.
const double kMaxModalities = 1e6;
// Share of the physical memory that a call may plan to use, unless the
// option Zelkora.memory_limit (bytes) says otherwise.
const double kMemoryShare = 0.75;
// Largest number of block slots (classes x (largest label + 1)) when the
// labels go beyond 0 ... d - 1, which suffice for any grouping.
const double kMaxSlots = 65536.0;
// Largest two-way table (cells) of the pairs of columns in a Cramer's V.
const double kMaxTableCells = 1e8;

[[noreturn]] void fail(const std::string& msg) { throw Rcpp::exception(msg.c_str(), false); }

template <typename T>
std::string str(const T& x) {
  std::ostringstream os;
  os.precision(15);
  os << x;
  return os.str();
}

// Numbers as R prints them.
std::string str(double x) {
  if (ISNA(x)) return "NA";
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "Inf" : "-Inf";
  std::ostringstream os;
  os.precision(15);
  os << x;
  return os.str();
}

// Conversion of an R object to doubles, as R coerces a numeric, logical,
// integer, complex or raw vector; anything else is rejected.
bool is_numeric_like(SEXP x) {
  switch (TYPEOF(x)) {
    case REALSXP:
    case INTSXP:
    case LGLSXP:
    case CPLXSXP:
    case RAWSXP:
      return true;
    default:
      return false;
  }
}

std::vector<double> as_doubles(SEXP x) {
  if (!is_numeric_like(x)) fail("not compatible with REALSXP");
  const R_xlen_t n = XLENGTH(x);
  std::vector<double> v(static_cast<std::size_t>(n));
  for (R_xlen_t i = 0; i < n; ++i) {
    switch (TYPEOF(x)) {
      case REALSXP:
        v[i] = REAL(x)[i];
        break;
      case INTSXP:
      case LGLSXP: {
        const int a = TYPEOF(x) == INTSXP ? INTEGER(x)[i] : LOGICAL(x)[i];
        v[i] = a == NA_INTEGER ? NA_REAL : static_cast<double>(a);
        break;
      }
      case CPLXSXP:
        v[i] = COMPLEX(x)[i].r;
        break;
      default:
        v[i] = static_cast<double>(RAW(x)[i]);
        break;
    }
  }
  return v;
}

// One value converted to an integer as R's as.integer() does it: truncation
// toward zero, NA for a missing value or one outside the integer range
// (kOutOfRange tells the two apart for the messages).
const int kOutOfRange = NA_INTEGER + 1;
int as_single_int(SEXP x) {
  if (Rf_xlength(x) != 1) fail("expecting a single value");
  double v;
  switch (TYPEOF(x)) {
    case INTSXP:
      return INTEGER(x)[0];
    case LGLSXP:
      return LOGICAL(x)[0];
    case RAWSXP:
      return static_cast<int>(RAW(x)[0]);
    case REALSXP:
      v = REAL(x)[0];
      break;
    case CPLXSXP:
      v = COMPLEX(x)[0].r;
      break;
    default:
      fail("not compatible with INTSXP");
  }
  if (std::isnan(v)) return NA_INTEGER;
  if (v >= 2147483648.0 || v <= -2147483648.0) return kOutOfRange;
  return static_cast<int>(v);
}

void check_count(int v, const char* name) {
  if (v == NA_INTEGER) fail(std::string(name) + " is missing");
  if (v == kOutOfRange) fail(std::string(name) + " is outside the integer range");
}

struct Arguments {
  std::vector<double> data;  // column-major n x d
  int n = 0, d = 0;
  std::vector<double> modalities, sigma;
  std::vector<double> counts;  // individuals of every row; empty: one each
  int K = 0, nb_restart = 0, nb_iter_stop = 0, seed = 0;
  // Cells NA or 0 are missing answers, fitted by the likelihood of the
  // observed ones (the internal entries, when asked); otherwise an error.
  bool missing = false;
};

double physical_memory() {
#ifdef _WIN32
  MEMORYSTATUSEX st;
  st.dwLength = sizeof(st);
  if (GlobalMemoryStatusEx(&st)) return static_cast<double>(st.ullTotalPhys);
  return 0.0;
#else
  const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || size <= 0) return 0.0;
  return static_cast<double>(pages) * static_cast<double>(size);
#endif
}

std::string bytes_text(double b) {
  std::ostringstream os;
  os.precision(3);
  if (b >= 1073741824.0)
    os << b / 1073741824.0 << " GiB";
  else
    os << b / 1048576.0 << " MiB";
  return os.str();
}

// The memory a call may plan to use: options(Zelkora.memory_limit = bytes),
// or a share of the physical memory. `how` says which, for the messages.
double memory_limit(std::string& how) {
  SEXP opt = Rf_GetOption1(Rf_install("Zelkora.memory_limit"));
  if (opt != R_NilValue) {
    if (!is_numeric_like(opt) || Rf_xlength(opt) != 1) fail("option Zelkora.memory_limit must be one number of bytes");
    const double v = as_doubles(opt)[0];
    if (std::isnan(v) || !(v > 0))
      fail("option Zelkora.memory_limit must be a positive number of bytes, not " + str(v));
    how = "set by options(Zelkora.memory_limit)";
    return v;
  }
  const double phys = physical_memory();
  if (!(phys > 0)) {
    how = "the physical memory is unknown; set options(Zelkora.memory_limit) to bound it";
    return HUGE_VAL;
  }
  how = str(static_cast<int>(kMemoryShare * 100)) + "% of the " + bytes_text(phys) +
        " of physical memory; options(Zelkora.memory_limit = <bytes>) sets another limit";
  return kMemoryShare * phys;
}

// The estimated peak memory of a run. The candidates of an iteration grow
// with the size of the block drawn; the estimate plans for the largest
// block of the initial structure (blocks the search builds later make it
// an underestimate by the ratio of the candidate counts).
double run_memory(double profiles, int d, int K, int labels, int block, int threads) {
  return MCMCAlgo::memory_estimate(profiles, d, K, labels, MCMCAlgo::candidates_for(block > 1 ? block : 1), threads);
}

// Refuses, before any search starts, a problem whose estimated peak memory
// `need` (of `runs` runs under way at once) exceeds the limit.
void check_memory_total(double need, double profiles, int d, int K, int labels, int runs) {
  std::string how;
  const double limit = memory_limit(how);
  if (need > limit)
    fail("problem too large: the search would need about " + bytes_text(need) + " of memory (" + str(profiles) +
         " distinct rows, " + str(d) + " variables, nbcluster " + str(K) + ", " + str(labels) + " block labels" +
         (runs > 1 ? ", " + str(runs) + " runs at once" : std::string()) + "), more than the limit of " +
         bytes_text(limit) + " (" + how + "); use fewer classes, fewer variables" +
         (runs > 1 ? ", fewer threads" : std::string()) + " or smaller labels");
}

void check_memory(double profiles, int d, int K, int labels, int block, int threads) {
  check_memory_total(run_memory(profiles, d, K, labels, block, threads), profiles, d, K, labels, threads);
}

// Largest label + 1 and the largest block of an initial label vector.
void label_extent(const std::vector<double>& sigma, int& labels, int& block) {
  std::vector<int> lab(sigma.size());
  int top = 0;
  for (std::size_t j = 0; j < sigma.size(); ++j) {
    lab[j] = static_cast<int>(sigma[j]);
    if (lab[j] > top) top = lab[j];
  }
  labels = top + 1;
  std::vector<int> size(static_cast<std::size_t>(labels), 0);
  block = 0;
  for (int v : lab)
    if (++size[v] > block) block = size[v];
}

}  // namespace

// One conversion for the three kinds of vectors that cross the boundary.
template <typename To, typename From>
To convertvector(const From& x);

// R numeric values to integers, truncated toward zero (checked beforehand).
template <>
VectorXi convertvector<VectorXi, std::vector<double>>(const std::vector<double>& x) {
  VectorXi r(static_cast<Eigen::Index>(x.size()));
  for (std::size_t i = 0; i < x.size(); ++i) r[i] = static_cast<int>(x[i]);
  return r;
}

template <>
Rcpp::NumericVector convertvector<Rcpp::NumericVector, VectorXi>(const VectorXi& x) {
  Rcpp::NumericVector r(x.size());
  for (Eigen::Index i = 0; i < x.size(); ++i) r[i] = static_cast<double>(x[i]);
  return r;
}

template <>
Rcpp::NumericVector convertvector<Rcpp::NumericVector, VectorXd>(const VectorXd& x) {
  Rcpp::NumericVector r(x.size());
  for (Eigen::Index i = 0; i < x.size(); ++i) r[i] = x[i];
  return r;
}

namespace {

// Conversions in the fixed order data, modalities, sigma_init, nbcluster,
// nb_restart, nb_iter_stop (then seed): the first malformed one is reported.
// The data matrix and its modalities alone.
Arguments convert_data(SEXP data, SEXP modalities) {
  Arguments a;
  a.data = as_doubles(data);
  if (!Rf_isMatrix(data)) fail("not a matrix");
  SEXP dim = Rf_getAttrib(data, R_DimSymbol);
  a.n = INTEGER(dim)[0];
  a.d = INTEGER(dim)[1];
  a.modalities = as_doubles(modalities);
  return a;
}

Arguments convert(SEXP data, SEXP modalities, SEXP nbcluster, SEXP sigma_init, SEXP nb_restart, SEXP nb_iter_stop,
                  SEXP seed, bool seeded) {
  Arguments a = convert_data(data, modalities);
  a.sigma = as_doubles(sigma_init);
  a.K = as_single_int(nbcluster);
  a.nb_restart = nb_restart == nullptr ? 0 : as_single_int(nb_restart);
  a.nb_iter_stop = as_single_int(nb_iter_stop);
  if (seeded) a.seed = as_single_int(seed);
  return a;
}

// The fields of one run of the fit entries whose data `base` holds,
// already converted.
Arguments run_arguments(const Arguments& base, SEXP nbcluster, SEXP sigma_init, SEXP nb_iter_stop, SEXP seed) {
  Arguments a;
  a.n = base.n;
  a.d = base.d;
  a.counts = base.counts;
  a.missing = base.missing;
  a.sigma = as_doubles(sigma_init);
  a.K = as_single_int(nbcluster);
  a.nb_iter_stop = as_single_int(nb_iter_stop);
  a.seed = as_single_int(seed);
  return a;
}

// The core reads arrays at positions taken from codes, labels and counts;
// every such value is checked here so that no input can reach outside them:
// the data and their modalities first, then the fields of a run.
void check_data(const Arguments& a) {
  const int n = a.n, d = a.d;
  if (n < 1) fail("data: the matrix has no rows");
  if (d < 1) fail("data: the matrix has no columns");
  for (int j = 0; j < d; ++j)
    for (int i = 0; i < n; ++i) {
      const double v = a.data[static_cast<std::size_t>(j) * n + i];
      if (a.missing && (std::isnan(v) || v == 0.0)) continue;
      if (std::isnan(v)) fail("data: column " + str(j + 1) + " holds a missing value (row " + str(i + 1) + ")");
      if (!(v > -2147483649.0 && v < 2147483648.0))
        fail("data: column " + str(j + 1) + " holds " + str(v) + " (row " + str(i + 1) + "), not a modality code");
    }
  if (static_cast<int>(a.modalities.size()) != d)
    fail("modalities: length " + str(a.modalities.size()) + " but data has " + str(d) + " columns");
  for (int j = 0; j < d; ++j) {
    const double m = a.modalities[j];
    const std::string at = "modalities[" + str(j + 1) + "]";
    if (std::isnan(m)) fail(at + " is missing");
    if (!(m >= 1.0)) fail(at + " is " + str(m) + "; every variable needs at least one modality");
    if (m >= kMaxModalities + 1.0)
      fail(at + " is " + str(m) + "; at most " + str(static_cast<long>(kMaxModalities)) +
           " modalities per variable are supported");
  }
  for (int j = 0; j < d; ++j) {
    const int m = static_cast<int>(a.modalities[j]);
    for (int i = 0; i < n; ++i) {
      const double v = a.data[static_cast<std::size_t>(j) * n + i];
      if (a.missing && (std::isnan(v) || v == 0.0)) continue;
      const int c = static_cast<int>(v);
      if (c < 1 || c > m)
        fail("data: column " + str(j + 1) + " holds code " + str(c) + " (row " + str(i + 1) + ") but modalities[" +
             str(j + 1) + "] is " + str(m) + "; codes must lie in 1 ... " + str(m));
    }
  }
}

void check_fields(const Arguments& a, bool seeded) {
  const int n = a.n, d = a.d;
  if (static_cast<int>(a.sigma.size()) != d)
    fail("sigma_init: length " + str(a.sigma.size()) + " but data has " + str(d) + " columns");
  double top = 0;
  for (int j = 0; j < d; ++j) {
    const double s = a.sigma[j];
    const std::string at = "sigma_init[" + str(j + 1) + "]";
    if (std::isnan(s)) fail(at + " is missing");
    if (!(s > -1.0)) fail(at + " is " + str(s) + "; block labels must be 0 or more");
    if (!(s < 2147483647.0)) fail(at + " is " + str(s) + ", too large for a block label");
    if (std::trunc(s) > top) top = std::trunc(s);
  }
  check_count(a.K, "nbcluster");
  if (a.K < 1) fail("nbcluster is " + str(a.K) + "; the number of classes must be 1 or more");
  if (a.counts.empty()) {
    if (a.K > n) fail("nbcluster is " + str(a.K) + " but data has only " + str(n) + " rows");
  } else {
    if (static_cast<int>(a.counts.size()) != n)
      fail("counts: length " + str(a.counts.size()) + " but data has " + str(n) + " rows");
    double total = 0.0;
    for (int i = 0; i < n; ++i) {
      const double c = a.counts[i];
      if (!(c > 0.0) || !std::isfinite(c))
        fail("counts[" + str(i + 1) + "] is " + str(c) + "; every row needs a positive, finite count");
      total += c;
    }
    if (a.K > total) fail("nbcluster is " + str(a.K) + " but data has only " + str(total) + " individuals");
  }
  check_count(a.nb_restart, "nb_restart");
  check_count(a.nb_iter_stop, "nb_iter_stop");
  if (seeded) check_count(a.seed, "seed");
  // Every class holds a slot per label up to the largest, and a matrix of
  // block probabilities of profiles x (largest label + 1).
  if (top >= d && a.K * (top + 1.0) > kMaxSlots)
    fail("sigma_init: the largest label is " + str(top) + "; with nbcluster " + str(a.K) +
         " that asks for more block slots than the search may hold (labels 0 ... d - 1 suffice)");
}

void check(const Arguments& a, bool seeded) {
  check_data(a);
  check_fields(a, seeded);
}

void check_memory_of(const Arguments& a, const datafile& df, int runs_at_once) {
  int labels = 0, block = 0;
  label_extent(a.sigma, labels, block);
  check_memory(df.nbprofil, a.d, a.K, labels, block, runs_at_once);
}

MatrixXi data_matrix(const Arguments& a) {
  MatrixXi x(a.n, a.d);
  for (int j = 0; j < a.d; ++j)
    for (int i = 0; i < a.n; ++i) {
      const double v = a.data[static_cast<std::size_t>(j) * a.n + i];
      // A missing answer (accepted by check() only when asked) is code 0.
      x(i, j) = std::isnan(v) ? 0 : static_cast<int>(v);
    }
  return x;
}

// The data set of a call: the rows as they are, or a pattern table.
datafile make_datafile(const Arguments& a) {
  if (a.counts.empty()) return datafile(data_matrix(a), convertvector<VectorXi>(a.modalities));
  return datafile(data_matrix(a), convertvector<VectorXi>(a.modalities),
                  Eigen::Map<const VectorXd>(a.counts.data(), a.n));
}

// ---------------------------------------------------------------------------
// Running the core off R's thread
//
// The core runs on a thread of its own, inside a TBB task arena of the
// requested number of threads, while R's thread waits and lets R check for
// a user interrupt (and its time limits) every 50 ms. The check runs under
// R's unwind protection: when R jumps away (an interrupt, or the error of a
// time limit), the jump is caught as a C++ exception, the stop flag is
// raised, and the core, which reads the flag before every search iteration,
// candidate fit and polishing iteration, ends by throwing Stopped, which
// unwinds every run and thread. Once the core's thread has ended (all it
// held released), the jump resumes: R sees the interrupt condition (or the
// error) just as if the core had run in R's own loop.
//
// Between two checks R's thread may also run `between` (the reporting of
// finished runs), under the same protection: a jump out of it, or a C++
// exception, stops the core in the same way and is raised once it has
// ended. Once the core has ended normally, `between` runs a last time.

struct Stopped {};

class Controller {
 public:
  std::atomic<bool> stop{false};
  // A callback for the core: throws once the stop flag is up.
  std::function<void()> check() {
    return [this] {
      if (stop.load(std::memory_order_relaxed)) throw Stopped();
    };
  }
};

SEXP check_user_interrupt() {
  R_CheckUserInterrupt();
  return R_NilValue;
}

// Runs `body` on R's thread with R's jumps turned into LongjumpException
// (and C++ exceptions carried across R's frames, not through them).
void on_r_thread(const std::function<void()>& body) {
  std::exception_ptr inner;
  Rcpp::unwindProtect([&]() -> SEXP {
    try {
      body();
    } catch (...) {
      inner = std::current_exception();
    }
    return R_NilValue;
  });
  if (inner) std::rethrow_exception(inner);
}

// Runs work() on `threads` threads; returns when it has ended.
template <typename Work>
void run_in_arena(int threads, Controller& ctl, Work work, const std::function<void()>& between = {}) {
  std::mutex mx;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr failure, between_failure;
  std::thread core([&] {
    try {
      tbb::task_arena arena(threads);
      arena.execute([&] { work(); });
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(mx);
    done = true;
    cv.notify_one();
  });
  std::unique_ptr<Rcpp::LongjumpException> jump;
  {
    std::unique_lock<std::mutex> lock(mx);
    while (!done) {
      cv.wait_for(lock, std::chrono::milliseconds(50));
      if (done || jump || between_failure) continue;
      lock.unlock();
      try {
        Rcpp::unwindProtect(check_user_interrupt);
        if (between) on_r_thread(between);
      } catch (Rcpp::LongjumpException& e) {
        jump.reset(new Rcpp::LongjumpException(e));
        ctl.stop = true;
      } catch (...) {
        between_failure = std::current_exception();
        ctl.stop = true;
      }
      lock.lock();
    }
  }
  core.join();
  if (jump) throw *jump;
  if (between_failure) std::rethrow_exception(between_failure);
  if (failure) std::rethrow_exception(failure);
  if (between) on_r_thread(between);
}

bool file_exists(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f) std::fclose(f);
  return f != nullptr;
}

// The thread count of the entries that take none: getOption("Zelkora.threads")
// when it is a positive count, else 1.
int option_threads() {
  SEXP v = Rf_GetOption1(Rf_install("Zelkora.threads"));
  if (Rf_isNull(v) || !is_numeric_like(v) || Rf_xlength(v) != 1) return 1;
  const double t = as_doubles(v)[0];
  if (!(t >= 1.0)) return 1;
  return t > 1024.0 ? 1024 : static_cast<int>(t);
}

// The search stage of the RUVivudazodiz entries: a first run, then
// nb_restart further runs continuing the same random sequence; a run
// replaces the kept one only with a strictly greater best BIC (a BIC that
// is not a number counts as minus infinity). zelkora() makes its runs
// through zelkora_fit_runs (the runs of the core's runs unit, all in one
// call) and chooses among them in R, after their polishing.
MCMCAlgo run_searches(const datafile& data, const MatrixXi& omega0, int K, int nb_restart, int nb_iter_stop, zk::Rng& g,
                      const std::function<void()>& check) {
  zk::Options opt;
  opt.nb_iter_stop = nb_iter_stop;
  MCMCAlgo kept(data, omega0, K, opt, g, check, check);
  for (int r = 0; r < nb_restart; ++r) {
    MCMCAlgo next(data, omega0, K, opt, g, check, check);
    if (MCMCAlgo::score_of(next.Get_best_bic()) > MCMCAlgo::score_of(kept.Get_best_bic())) kept = next;
  }
  return kept;
}

Rcpp::NumericMatrix to_r(const Eigen::MatrixXd& x) {
  Rcpp::NumericMatrix r(x.rows(), x.cols());
  for (Eigen::Index j = 0; j < x.cols(); ++j)
    for (Eigen::Index i = 0; i < x.rows(); ++i) r(i, j) = x(i, j);
  return r;
}

Rcpp::List parameters_list(const MatrixXi& omega, const parameters& run) {
  const Eigen::Index K = omega.rows(), d = omega.cols();
  Rcpp::List tau(K), rho(K), delta(K), alpha(K);
  for (Eigen::Index k = 0; k < K; ++k) {
    const int B = model::largest_label(omega, k);
    Rcpp::List tau_k(B + 1), delta_k(B + 1), alpha_k(B + 1);
    Rcpp::NumericVector rho_k(B + 1);
    for (int b = 0; b <= B; ++b) {
      int q = 0;
      for (Eigen::Index j = 0; j < d; ++j) q += omega(k, j) == b;
      tau_k[b] = Rcpp::NumericVector(0);
      delta_k[b] = Rcpp::List(0);
      alpha_k[b] = Rcpp::List(0);
      if (q == 0) continue;
      const zk::BlockParameters p = run.param_blocks[k][b]->parameters();
      Rcpp::List a(q);
      for (int j = 0; j < q; ++j) a[j] = convertvector<Rcpp::NumericVector>(p.alpha[j]);
      alpha_k[b] = a;
      if (q >= 2) {
        Rcpp::List cols(p.delta.cols());
        for (Eigen::Index h = 0; h < p.delta.cols(); ++h)
          cols[h] = convertvector<Rcpp::NumericVector>(VectorXi(p.delta.col(h)));
        delta_k[b] = cols;
        tau_k[b] = convertvector<Rcpp::NumericVector>(p.tau);
        rho_k[b] = p.rho;
      }
    }
    tau[k] = tau_k;
    rho[k] = rho_k;
    delta[k] = delta_k;
    alpha[k] = alpha_k;
  }
  return Rcpp::List::create(Rcpp::Named("tau") = tau, Rcpp::Named("rho") = rho, Rcpp::Named("delta") = delta,
                            Rcpp::Named("alpha") = alpha,
                            Rcpp::Named("proportions") = convertvector<Rcpp::NumericVector>(run.Get_propor()));
}

// The result list of a structure and its fitted parameters.
Rcpp::List result_list(const MatrixXi& omega, const parameters& fit, const datafile& data, SEXP nbcluster) {
  return Rcpp::List::create(
      Rcpp::Named("sigma") = to_r(omega.cast<double>()), Rcpp::Named("bic") = fit.Get_bic(),
      Rcpp::Named("likelihood") = fit.Get_like(), Rcpp::Named("probapost") = to_r(fit.joint_probabilities()),
      Rcpp::Named("partition") = convertvector<Rcpp::NumericVector>(data.localise),
      Rcpp::Named("nbcluster") = nbcluster, Rcpp::Named("parameters") = parameters_list(omega, fit));
}

SEXP entry(SEXP data, SEXP modalities, SEXP nbcluster, SEXP sigma_init, SEXP nb_restart, SEXP nb_iter_stop, SEXP seed,
           bool seeded) {
  BEGIN_RCPP
  try {
    zk::Rng g(static_cast<unsigned>(std::time(nullptr)));
    Arguments a = convert(data, modalities, nbcluster, sigma_init, nb_restart, nb_iter_stop, seed, seeded);
    check(a, seeded);
    if (seeded) g.seed(static_cast<unsigned>(a.seed));
    const int threads = option_threads();
    const datafile df(data_matrix(a), convertvector<VectorXi>(a.modalities));
    check_memory_of(a, df, 1);
    const MatrixXi omega0 = model(convertvector<VectorXi>(a.sigma), a.K).omega;
    Controller ctl;
    MCMCAlgo run;
    run_in_arena(threads, ctl,
                 [&] { run = run_searches(df, omega0, a.K, a.nb_restart, a.nb_iter_stop, g, ctl.check()); });
    return result_list(run.best_model.omega, run.best_param, df, nbcluster);
  } catch (std::bad_alloc&) {
    fail("not enough memory for this problem");
  }
  END_RCPP
}

double as_single_double(SEXP x, const char* name) {
  if (!is_numeric_like(x)) fail(std::string(name) + ": not a number");
  if (Rf_xlength(x) != 1) fail("expecting a single value");
  const std::vector<double> v = as_doubles(x);
  if (std::isnan(v[0])) fail(std::string(name) + " is missing");
  return v[0];
}

Rcpp::List run_list(const RunResult& r, const datafile& df, SEXP nbcluster) {
  Rcpp::List out = result_list(r.omega, r.fit, df, nbcluster);
  out["nb_param"] = r.fit.Get_nb_param();
  // Profiles whose joint probabilities lie below the range of doubles:
  // their logarithms, from which the posteriors are exact.
  std::vector<int> scaled_rows;
  for (std::size_t i = 0; i < r.fit.post_scale.size(); ++i)
    if (r.fit.post_scale[i] != 0) scaled_rows.push_back(static_cast<int>(i));
  if (!scaled_rows.empty()) {
    const Eigen::MatrixXd lj = r.fit.log_joint_probabilities();
    Rcpp::NumericMatrix sub(static_cast<int>(scaled_rows.size()), lj.cols());
    Rcpp::IntegerVector at(static_cast<int>(scaled_rows.size()));
    for (std::size_t q = 0; q < scaled_rows.size(); ++q) {
      at[q] = scaled_rows[q] + 1;
      for (Eigen::Index k = 0; k < lj.cols(); ++k) sub(q, k) = lj(scaled_rows[q], k);
    }
    out["scaled_rows"] = at;
    out["log_probapost"] = sub;
  }
  out["search_bic"] = r.search_bic;
  out["search_likelihood"] = r.search_like;
  out["polish"] = Rcpp::List::create(Rcpp::Named("iterations") = r.iterations, Rcpp::Named("converged") = r.converged,
                                     Rcpp::Named("loglik") = Rcpp::NumericVector(r.trace.begin(), r.trace.end()));
  if (r.climbed)
    out["refine"] = Rcpp::List::create(
        Rcpp::Named("moves") = r.moves, Rcpp::Named("chain_bic") = r.chain_bic,
        Rcpp::Named("chain_likelihood") = r.chain_like, Rcpp::Named("chain_fits") = static_cast<double>(r.chain_fits),
        Rcpp::Named("fits") = static_cast<double>(r.climb_fits), Rcpp::Named("merge_split_moves") = r.merge_split_moves,
        Rcpp::Named("merge_split_fits") = static_cast<double>(r.merge_split_fits),
        Rcpp::Named("group_moves") = r.group_moves, Rcpp::Named("group_fits") = static_cast<double>(r.group_fits),
        Rcpp::Named("path_moves") = r.path_moves, Rcpp::Named("path_sweeps") = static_cast<double>(r.path_sweeps));
  return out;
}

// The block labels of a start given per class: a K x d matrix of whole
// numbers 0 ... d - 1.
MatrixXi start_matrix(SEXP start, int K, int d, const std::string& at) {
  if (!is_numeric_like(start) || !Rf_isMatrix(start)) fail(at + "start: not a matrix of block labels");
  SEXP dim = Rf_getAttrib(start, R_DimSymbol);
  if (INTEGER(dim)[0] != K || INTEGER(dim)[1] != d)
    fail(at + "start: " + str(INTEGER(dim)[0]) + " x " + str(INTEGER(dim)[1]) + " labels but nbcluster is " + str(K) +
         " and data has " + str(d) + " columns");
  const std::vector<double> v = as_doubles(start);
  MatrixXi omega(K, d);
  for (int j = 0; j < d; ++j)
    for (int k = 0; k < K; ++k) {
      const double x = v[static_cast<std::size_t>(j) * K + k];
      if (!(x >= 0.0 && x <= d - 1.0) || x != std::trunc(x))
        fail(at + "start[" + str(k + 1) + ", " + str(j + 1) + "] is " + str(x) +
             "; labels must be whole numbers 0 ... " + str(d - 1));
      omega(k, j) = static_cast<int>(x);
    }
  return omega;
}

// Rows with counts, a pattern table: counts (NULL for one individual per
// row), the counts of the rows of data.
// missing: NULL or FALSE (missing cells are an error) or TRUE (they are
// missing answers, fitted by the likelihood of the observed ones).
bool read_missing(SEXP missing) {
  if (missing == R_NilValue) return false;
  if (TYPEOF(missing) != LGLSXP || Rf_xlength(missing) != 1 || LOGICAL(missing)[0] == NA_LOGICAL)
    fail("missing must be TRUE, FALSE or NULL");
  return LOGICAL(missing)[0] != 0;
}

void read_counts(SEXP counts, Arguments& a) {
  if (counts == R_NilValue) return;
  a.counts = as_doubles(counts);
  if (a.counts.empty()) fail("counts: length 0 but data has " + str(a.n) + " rows");
}

SEXP fit_entry(SEXP data, SEXP modalities, SEXP nbcluster, SEXP sigma_init, SEXP nb_iter_stop, SEXP seed,
               SEXP polish_tol, SEXP polish_maxit, SEXP counts, SEXP missing) {
  BEGIN_RCPP
  try {
    Arguments a = convert(data, modalities, nbcluster, sigma_init, nullptr, nb_iter_stop, seed, true);
    const double tol = as_single_double(polish_tol, "polish_tol");
    const int maxit = as_single_int(polish_maxit);
    read_counts(counts, a);
    a.missing = read_missing(missing);
    check(a, true);
    check_count(maxit, "polish_maxit");
    const int threads = option_threads();
    const datafile df = make_datafile(a);
    check_memory_of(a, df, 1);
    RunSpec spec;
    spec.K = a.K;
    spec.seed = a.seed;
    spec.labels = convertvector<VectorXi>(a.sigma);
    spec.opt.nb_iter_stop = a.nb_iter_stop;
    spec.opt.polish_tol = tol;
    spec.opt.polish_maxit = maxit;
    Controller ctl;
    RunResult res;
    run_in_arena(threads, ctl, [&] { zk::one_run(df, spec, ctl.check(), res); });
    return run_list(res, df, nbcluster);
  } catch (std::bad_alloc&) {
    fail("not enough memory for this problem");
  }
  END_RCPP
}

// All the runs of one zelkora() call at once: runs is a list of lists with
// elements nbcluster, sigma, nb_iter_stop and seed (as fit_entry takes
// them), optionally a start per class and the climb's budget `refine`, and
// optionally `group` and `agree`: the runs of one group (one number of
// classes) form an adaptive sequence (see Sequence), its runs with a start
// first. The sequences go to the threads longest first (searched runs,
// then by decreasing number of classes), each run's candidates in parallel
// too. `report`, when a function, is called on R's thread with the index
// and the result of every run as soon as it has ended. `stop_file`, when a
// path, stops every run (and the call, with an error) as soon as a file of
// that name exists: the session that handed these runs to a worker process
// creates it when it is interrupted. The result is the
// list of the runs' results in the order given, each the list that
// fit_entry returns, NULL for a run its sequence did not need.
SEXP fit_runs_entry(SEXP data, SEXP modalities, SEXP runs, SEXP polish_tol, SEXP polish_maxit, SEXP threads_arg,
                    SEXP counts, SEXP missing, SEXP report, SEXP stop_file) {
  BEGIN_RCPP
  try {
    const bool with_missing = read_missing(missing);
    if (TYPEOF(runs) != VECSXP) fail("runs: not a list");
    const R_xlen_t R = Rf_xlength(runs);
    if (R < 1) fail("runs: no run");
    const double tol = as_single_double(polish_tol, "polish_tol");
    const int maxit = as_single_int(polish_maxit);
    check_count(maxit, "polish_maxit");
    const int threads = as_single_int(threads_arg);
    check_count(threads, "threads");
    if (threads < 1) fail("threads is " + str(threads) + "; at least 1 thread is needed");
    if (report != R_NilValue && !Rf_isFunction(report)) fail("report: not a function");
    std::string stop_path;
    if (stop_file != R_NilValue) {
      if (TYPEOF(stop_file) != STRSXP || Rf_xlength(stop_file) != 1 || STRING_ELT(stop_file, 0) == NA_STRING)
        fail("stop_file: not one file name");
      stop_path = Rf_translateChar(STRING_ELT(stop_file, 0));
    }
    std::vector<RunSpec> specs(static_cast<std::size_t>(R));
    std::vector<SEXP> nbclusters(static_cast<std::size_t>(R));
    std::vector<Sequence> seqs;
    std::vector<int> group_of;  // the group number of every sequence (0: none)
    // The data, converted and checked once for all the runs.
    Arguments base = convert_data(data, modalities);
    read_counts(counts, base);
    base.missing = with_missing;
    check_data(base);
    for (R_xlen_t r = 0; r < R; ++r) {
      SEXP run = VECTOR_ELT(runs, r);
      const std::string at = "runs[[" + str(r + 1) + "]]";
      if (TYPEOF(run) != VECSXP) fail(at + ": not a list");
      auto find = [&](const char* name) -> SEXP {
        SEXP names = Rf_getAttrib(run, R_NamesSymbol);
        for (R_xlen_t i = 0; i < Rf_xlength(run); ++i)
          if (!Rf_isNull(names) && std::string(CHAR(STRING_ELT(names, i))) == name) return VECTOR_ELT(run, i);
        return nullptr;
      };
      auto field = [&](const char* name) -> SEXP {
        SEXP v = find(name);
        if (v == nullptr) fail(at + ": no element " + name);
        return v;
      };
      Arguments a = run_arguments(base, field("nbcluster"), field("sigma"), field("nb_iter_stop"), field("seed"));
      check_fields(a, true);
      specs[r].K = a.K;
      specs[r].seed = a.seed;
      specs[r].labels = convertvector<VectorXi>(a.sigma);
      specs[r].opt.nb_iter_stop = a.nb_iter_stop;
      specs[r].opt.polish_tol = tol;
      specs[r].opt.polish_maxit = maxit;
      SEXP st = find("start");
      if (st) specs[r].start = start_matrix(st, a.K, a.d, at + ": ");
      SEXP gr = find("group");
      if (SEXP rf = find("refine")) {
        const double ratio = as_single_double(rf, (at + ": refine").c_str());
        if (!(ratio >= 0.0 && ratio <= 1e6)) fail(at + ": refine is " + str(ratio) + "; it must lie in 0 ... 1e6");
        specs[r].climbs = st != nullptr || gr != nullptr;
        specs[r].opt.refine = ratio;
      }
      // A whole number of a run's list in lo ... 10000, when it is given.
      const auto count_field = [&](const char* name, int lo, int& out) {
        if (SEXP v = find(name)) {
          const std::string what = at + ": " + name;
          const int x = as_single_int(v);
          check_count(x, what.c_str());
          if (x < lo || x > 10000) fail(what + " is " + str(x) + "; it must lie in " + str(lo) + " ... 10000");
          out = x;
        }
      };
      // The fresh starts of the chain's initial fit, the merges and splits
      // of classes tried per round after the climb, the rounds of moves of
      // several variables at once after the climb and their redraws, the
      // rounds of steps on the correspondences after the climb, and the EM
      // iterations of the climb's candidates after their paths are set.
      count_field("starts", 1, specs[r].opt.starts);
      count_field("merge_splits", 0, specs[r].opt.merge_splits);
      count_field("rounds_of_groups", 0, specs[r].opt.group_rounds);
      count_field("rounds_of_paths", 0, specs[r].opt.path_rounds);
      count_field("redraws_of_groups", 0, specs[r].opt.group_redraws);
      count_field("path_iterations", 0, specs[r].opt.climb_path_iterations);
      // The climb on local scores in place of the climb (0: off), and the
      // blocks its variables try (0: every block of the class).
      count_field("local_moves", 0, specs[r].opt.local_moves);
      count_field("local_partners", 0, specs[r].opt.local_partners);
      if (gr) {
        const int g = as_single_int(gr);
        check_count(g, (at + ": group").c_str());
        if (g < 1) fail(at + ": group is " + str(g) + "; groups are numbered from 1");
        const double agree = as_single_double(field("agree"), (at + ": agree").c_str());
        std::size_t q = 0;
        while (q < seqs.size() && group_of[q] != g) ++q;
        if (q == seqs.size()) {
          if (!st) fail(at + ": the first run of group " + str(g) + " has no start");
          seqs.push_back(Sequence());
          seqs.back().at_once = 0;
          seqs.back().agree = agree;
          group_of.push_back(g);
        } else {
          const Sequence& s = seqs[q];
          if (specs[s.runs[0]].K != a.K)
            fail(at + ": nbcluster " + str(a.K) + " but group " + str(g) + " holds runs of nbcluster " +
                 str(specs[s.runs[0]].K));
          if (st && s.at_once < s.runs.size()) fail(at + ": a start after a run of group " + str(g) + " without one");
        }
        if (st) ++seqs[q].at_once;
        seqs[q].runs.push_back(static_cast<std::size_t>(r));
      } else {
        seqs.push_back(Sequence());
        seqs.back().runs.push_back(static_cast<std::size_t>(r));
        group_of.push_back(0);
      }
      nbclusters[r] = field("nbcluster");
    }
    const datafile df = make_datafile(base);
    // As many runs as threads may be under way at once, at most `at_once`
    // of a sequence; the largest of them decide whether they fit.
    {
      std::vector<double> need;
      std::vector<std::size_t> whose;
      for (const Sequence& s : seqs)
        for (std::size_t i = 0; i < s.at_once; ++i) {
          const RunSpec& spec = specs[s.runs[i]];
          int labels = 0, block = 0;
          std::vector<double> sig(spec.labels.data(), spec.labels.data() + spec.labels.size());
          label_extent(sig, labels, block);
          need.push_back(run_memory(df.nbprofil, base.d, spec.K, labels, block, 1));
          whose.push_back(s.runs[i]);
        }
      std::vector<std::size_t> by(need.size());
      for (std::size_t r = 0; r < by.size(); ++r) by[r] = r;
      std::stable_sort(by.begin(), by.end(), [&](std::size_t x, std::size_t y) { return need[x] > need[y]; });
      const std::size_t at_once = std::min<std::size_t>(static_cast<std::size_t>(threads), by.size());
      double total = 0.0;
      for (std::size_t q = 0; q < at_once; ++q) total += need[by[q]];
      const RunSpec& top = specs[whose[by[0]]];
      int labels = 0, block = 0;
      std::vector<double> sig(top.labels.data(), top.labels.data() + top.labels.size());
      label_extent(sig, labels, block);
      check_memory_total(total, df.nbprofil, base.d, top.K, labels, static_cast<int>(at_once));
    }
    Controller ctl;
    std::vector<RunResult> res(specs.size());
    std::unique_ptr<std::atomic<int>[]> finished(new std::atomic<int>[specs.size()]);
    for (std::size_t r = 0; r < specs.size(); ++r) finished[r].store(0, std::memory_order_relaxed);
    Rcpp::List out(R);
    std::vector<char> listed(specs.size(), 0);
    // On R's thread: the result of every run ended since the last call,
    // handed to `report`.
    const std::function<void()> report_ended = [&] {
      for (std::size_t r = 0; r < specs.size(); ++r) {
        if (listed[r] || !finished[r].load(std::memory_order_acquire)) continue;
        listed[r] = 1;
        out[static_cast<R_xlen_t>(r)] = run_list(res[r], df, nbclusters[r]);
        SEXP index = PROTECT(Rf_ScalarInteger(static_cast<int>(r) + 1));
        SEXP call = PROTECT(Rf_lang3(report, index, VECTOR_ELT(out, static_cast<R_xlen_t>(r))));
        Rf_eval(call, R_GlobalEnv);
        UNPROTECT(2);
      }
    };
    // Between the checks for an interrupt: the stop file, then the runs
    // ended.
    const std::function<void()> between = [&] {
      if (!stop_path.empty() && file_exists(stop_path))
        fail("stopped: the session that started these runs was interrupted");
      if (report != R_NilValue) report_ended();
    };
    run_in_arena(
        threads, ctl, [&] { zk::run_sequences(df, seqs, specs, res, finished.get(), ctl.check()); },
        report == R_NilValue && stop_path.empty() ? std::function<void()>() : between);
    for (R_xlen_t r = 0; r < R; ++r)
      if (finished[r].load(std::memory_order_acquire) && !listed[r]) out[r] = run_list(res[r], df, nbclusters[r]);
    return out;
  } catch (std::bad_alloc&) {
    fail("not enough memory for this problem");
  }
  END_RCPP
}

}  // namespace

extern "C" {

SEXP zelkora_fit(SEXP data, SEXP modalities, SEXP nbcluster, SEXP sigma_init, SEXP nb_iter_stop, SEXP seed,
                 SEXP polish_tol, SEXP polish_maxit, SEXP counts, SEXP missing) {
  return fit_entry(data, modalities, nbcluster, sigma_init, nb_iter_stop, seed, polish_tol, polish_maxit, counts,
                   missing);
}

SEXP zelkora_fit_runs(SEXP data, SEXP modalities, SEXP runs, SEXP polish_tol, SEXP polish_maxit, SEXP threads,
                      SEXP counts, SEXP missing, SEXP report, SEXP stop_file) {
  return fit_runs_entry(data, modalities, runs, polish_tol, polish_maxit, threads, counts, missing, report, stop_file);
}
// The memory estimate of a run and the limit, in bytes; an error (the
// message of the fit entries) when the estimate exceeds the limit.
SEXP zelkora_memory(SEXP profiles, SEXP d, SEXP nbcluster, SEXP labels, SEXP block, SEXP threads) {
  BEGIN_RCPP
  const double P = as_single_double(profiles, "profiles");
  const int dd = as_single_int(d), K = as_single_int(nbcluster), L = as_single_int(labels);
  const int X = as_single_int(block), T = as_single_int(threads);
  check_memory(P, dd, K, L, X, T);
  std::string how;
  const double limit = memory_limit(how);
  return Rcpp::NumericVector::create(Rcpp::Named("estimate") = run_memory(P, dd, K, L, X, T),
                                     Rcpp::Named("limit") = limit);
  END_RCPP
}

// A fitted model in the form the R functions hold it: list(proportions,
// classes), a class being a list of blocks list(vars, rho, alpha, tau,
// delta) with 1-based variables and codes (delta: q x m_1, or NULL for one
// variable). Variables must lie in 1 ... d. Each block is made by the kind
// that takes it (block_kinds.h).
struct FittedModel {
  std::vector<double> proportions;
  std::vector<std::vector<zk::block_slot>> classes;
};

FittedModel read_model(SEXP model, int d) {
  if (TYPEOF(model) != VECSXP) fail("model: a list is needed");
  const Rcpp::List mod(model);
  FittedModel fm;
  fm.proportions = as_doubles(mod["proportions"]);
  const Rcpp::List classes = Rcpp::as<Rcpp::List>(mod["classes"]);
  if (classes.size() != static_cast<R_xlen_t>(fm.proportions.size()))
    fail("model: one list of blocks per class is needed");
  fm.classes.resize(fm.proportions.size());
  for (R_xlen_t k = 0; k < classes.size(); ++k) {
    const Rcpp::List blocks = Rcpp::as<Rcpp::List>(classes[k]);
    std::vector<zk::block_slot>& out = fm.classes[k];
    out.resize(static_cast<std::size_t>(blocks.size()));
    for (R_xlen_t b = 0; b < blocks.size(); ++b) {
      const Rcpp::List blk = Rcpp::as<Rcpp::List>(blocks[b]);
      const std::vector<double> v = as_doubles(blk["vars"]);
      const Rcpp::List alpha = Rcpp::as<Rcpp::List>(blk["alpha"]);
      if (v.empty() || alpha.size() != static_cast<R_xlen_t>(v.size()))
        fail("model: a block needs one probability vector per variable");
      zk::BlockParameters B;
      B.vars.resize(v.size());
      B.alpha.resize(v.size());
      for (std::size_t j = 0; j < v.size(); ++j) {
        if (!(v[j] >= 1.0 && v[j] <= d)) fail("model: a block names a variable outside the columns of codes");
        B.vars[j] = static_cast<int>(v[j]) - 1;
        const std::vector<double> a = as_doubles(alpha[j]);
        B.alpha[j] = Eigen::Map<const VectorXd>(a.data(), static_cast<Eigen::Index>(a.size()));
      }
      const std::vector<double> rho = as_doubles(blk["rho"]);
      if (rho.size() != 1) fail("model: a block needs one rho");
      B.rho = rho[0];
      SEXP delta = blk["delta"];
      if (delta != R_NilValue && v.size() >= 2) {
        const std::vector<double> t = as_doubles(blk["tau"]);
        B.tau = Eigen::Map<const VectorXd>(t.data(), static_cast<Eigen::Index>(t.size()));
        const std::vector<double> g = as_doubles(delta);
        const Eigen::Index q = static_cast<Eigen::Index>(v.size());
        if (g.size() != static_cast<std::size_t>(q * B.tau.size())) fail("model: delta must be q x (levels of tau)");
        B.delta.resize(q, B.tau.size());
        for (Eigen::Index h = 0; h < B.tau.size(); ++h)
          for (Eigen::Index j = 0; j < q; ++j) {
            const double c = g[h * q + j];
            if (!(c >= 1.0 && c <= B.alpha[j].size())) fail("model: delta holds a code outside the levels");
            B.delta(j, h) = static_cast<int>(c) - 1;
          }
      }
      out[b] = zk::block_slot(zk::block_kinds::standard().from_parameters(B));
    }
  }
  return fm;
}

// The logarithms of pi_k f_k(x) of every row of an integer matrix of codes
// (0: a missing answer) and every class, under a fitted model (read_model).
SEXP zelkora_log_joint(SEXP model, SEXP codes) {
  BEGIN_RCPP
  if (TYPEOF(codes) != INTSXP || !Rf_isMatrix(codes)) fail("codes: an integer matrix is needed");
  SEXP dim = Rf_getAttrib(codes, R_DimSymbol);
  const int n = INTEGER(dim)[0], d = INTEGER(dim)[1];
  const MatrixXi x = Eigen::Map<const MatrixXi>(INTEGER(codes), n, d);
  const FittedModel fm = read_model(model, d);
  const int K = static_cast<int>(fm.proportions.size());
  for (const auto& cls : fm.classes)
    for (const zk::block_slot& B : cls) {
      const VectorXi& vars = B->variables();
      for (Eigen::Index j = 0; j < vars.size(); ++j) {
        const Eigen::Index levels = B->marginal(j).size();
        for (int i = 0; i < n; ++i) {
          const int c = x(i, vars[j]);
          if (c < 0 || c > levels)
            fail("codes: column " + str(vars[j] + 1) + " holds code " + str(c) + " (row " + str(i + 1) +
                 ") outside the levels of the model");
        }
      }
    }
  Rcpp::NumericMatrix out(n, K);
  for (int k = 0; k < K; ++k)
    for (int i = 0; i < n; ++i) {
      double lp = std::log(fm.proportions[k]);
      for (const zk::block_slot& B : fm.classes[k]) lp = lp + B->log_probability(x, i);
      out(i, k) = lp;
    }
  return out;
  END_RCPP
}

// The probabilities of the levels of every variable of every block of every
// class under a fitted model (read_model): list over classes, of lists over
// blocks, of one vector per variable of the block.
SEXP zelkora_class_marginals(SEXP model) {
  BEGIN_RCPP
  const FittedModel fm = read_model(model, 2147483647);
  Rcpp::List out(fm.classes.size());
  for (std::size_t k = 0; k < fm.classes.size(); ++k) {
    Rcpp::List cls(fm.classes[k].size());
    for (std::size_t b = 0; b < fm.classes[k].size(); ++b) {
      const zk::block_law& B = *fm.classes[k][b];
      Rcpp::List vars(B.variables().size());
      for (Eigen::Index j = 0; j < B.variables().size(); ++j)
        vars[j] = convertvector<Rcpp::NumericVector>(VectorXd(B.marginal(j)));
      cls[b] = vars;
    }
    out[k] = cls;
  }
  return out;
  END_RCPP
}

// Weighted Cramer's V of every pair of columns of an integer matrix of
// codes 1 ... m_j (0: a missing answer), with the weights w of its rows: a
// d x d matrix with zeros on the diagonal. Each pair is taken on the rows
// that answer both (all rows when no answer is missing), over the levels
// that some row shows, whatever its weight. The arithmetic is that of the
// R expression this replaced, step for step, so that the informed starts
// do not change: cell sums added in the order of the rows, in doubles (as
// rowsum() adds them); sums of weights, the margins of a table (rowSums(),
// colSums()) and the sum of the chi-square terms in long double (as R's
// sum() and those margins add), each rounded to a double once.
// The codes of the helper entries, checked as the fit entries check theirs:
// whole numbers 0 (a missing answer) ... kMaxModalities, none NA.
void check_codes(const int* x, int n, int d) {
  for (int j = 0; j < d; ++j)
    for (int i = 0; i < n; ++i) {
      const int c = x[static_cast<std::size_t>(j) * n + i];
      if (c == NA_INTEGER || c < 0 || c > kMaxModalities)
        fail("codes: column " + str(j + 1) + " holds " + (c == NA_INTEGER ? std::string("NA") : str(c)) + " (row " +
             str(i + 1) + "); codes are whole numbers 0 ... " + str(static_cast<long>(kMaxModalities)));
    }
}

// Weights of the helper entries: one finite non-negative number per row.
void check_row_weights(const double* w, R_xlen_t size, int n, const char* name) {
  if (size != n) fail(std::string(name) + ": one number per row of codes is needed");
  for (int i = 0; i < n; ++i)
    if (!(w[i] >= 0.0) || !std::isfinite(w[i]))
      fail(std::string(name) + "[" + str(i + 1) + "] is " + str(w[i]) + "; weights are finite and non-negative");
}

SEXP zelkora_cramer(SEXP codes, SEXP w) {
  BEGIN_RCPP
  if (TYPEOF(codes) != INTSXP || !Rf_isMatrix(codes)) fail("codes: an integer matrix is needed");
  SEXP dim = Rf_getAttrib(codes, R_DimSymbol);
  const int n = INTEGER(dim)[0], d = INTEGER(dim)[1];
  if (TYPEOF(w) != REALSXP || Rf_xlength(w) != n) fail("w: one number per row of codes is needed");
  const int* x = INTEGER(codes);
  check_codes(x, n, d);
  check_row_weights(REAL(w), Rf_xlength(w), n, "w");
  const double* wt = REAL(w);
  Rcpp::NumericMatrix v(d, d);
  long double total = 0.0L;
  for (int i = 0; i < n; ++i) total += wt[i];
  double W = static_cast<double>(total);
  if (!(W > 0.0) || d < 2) return v;
  std::vector<int> top(d, 0);
  bool gaps = false;
  for (int j = 0; j < d; ++j)
    for (int i = 0; i < n; ++i) {
      const int c = x[static_cast<std::size_t>(j) * n + i];
      if (c > top[j]) top[j] = c;
      gaps = gaps || c == 0;
    }
  // The levels each column shows, in order, and the place of each code
  // among them (-1 for a code not shown), so that a pair's table has one
  // cell per pair of levels shown, however large the codes.
  std::vector<std::vector<int>> seen(d);
  std::vector<std::vector<int>> place(d);
  for (int j = 0; j < d; ++j) {
    place[j].assign(static_cast<std::size_t>(top[j]) + 1, -1);
    for (int i = 0; i < n; ++i) place[j][x[static_cast<std::size_t>(j) * n + i]] = 0;
    for (int h = 1; h <= top[j]; ++h)
      if (place[j][h] == 0) {
        place[j][h] = static_cast<int>(seen[j].size());
        seen[j].push_back(h);
      } else {
        place[j][h] = -1;
      }
  }
  std::vector<double> cell;
  std::vector<long double> rows, cols;
  for (int a = 0; a < d - 1; ++a)
    for (int b = a + 1; b < d; ++b) {
      const int* xa = x + static_cast<std::size_t>(a) * n;
      const int* xb = x + static_cast<std::size_t>(b) * n;
      const std::size_t R = seen[a].size(), C = seen[b].size();
      if (static_cast<double>(R) * static_cast<double>(C) > kMaxTableCells)
        fail("codes: columns " + str(a + 1) + " and " + str(b + 1) + " show " + str(R) + " and " + str(C) +
             " levels, too many for their table");
      cell.assign(R * C, 0.0);
      const std::vector<int>& pa = place[a];
      const std::vector<int>& pb = place[b];
      long double both = 0.0L;
      int answered = 0;
      for (int i = 0; i < n; ++i) {
        if (xa[i] == 0 || xb[i] == 0) continue;
        ++answered;
        both += wt[i];
        cell[static_cast<std::size_t>(pa[xa[i]]) * C + static_cast<std::size_t>(pb[xb[i]])] += wt[i];
      }
      const double Wab = static_cast<double>(both);
      if (answered == 0 || !(Wab > 0.0)) continue;
      const std::vector<int>& ra = seen[a];
      const std::vector<int>& rb = seen[b];
      const int q = static_cast<int>(std::min(ra.size(), rb.size())) - 1;
      if (q < 1) continue;
      if (gaps) W = Wab;
      // The table of the levels shown: rows the levels of a, columns those of b.
      auto at = [&](std::size_t r, std::size_t c) { return cell[r * C + c]; };
      rows.assign(R, 0.0L);
      cols.assign(C, 0.0L);
      for (std::size_t c = 0; c < C; ++c)
        for (std::size_t r = 0; r < R; ++r) rows[r] += at(r, c);
      for (std::size_t c = 0; c < C; ++c) {
        long double s = 0.0L;
        for (std::size_t r = 0; r < R; ++r) s += at(r, c);
        cols[c] = s;
      }
      long double chi2 = 0.0L;
      for (std::size_t c = 0; c < C; ++c)
        for (std::size_t r = 0; r < R; ++r) {
          const double e = static_cast<double>(rows[r]) * static_cast<double>(cols[c]) / W;
          if (e > 0.0) {
            const double dev = at(r, c) - e;
            chi2 += dev * dev / e;
          }
        }
      v(a, b) = v(b, a) = std::sqrt(static_cast<double>(chi2) / (W * static_cast<double>(q)));
    }
  return v;
  END_RCPP
}

// Draws from R's generator, through R's own sample.int() and runif(), so
// that a seed set in R gives the individuals it always gave.
class RDraws final : public zk::Draws {
 public:
  RDraws() : sample_int_("sample.int"), runif_("runif") {}
  void categorical(const VectorXd& p, int m, int* out) override {
    const Rcpp::IntegerVector r =
        sample_int_(static_cast<int>(p.size()), m, true, convertvector<Rcpp::NumericVector>(p));
    for (int i = 0; i < m; ++i) out[i] = r[i];
  }
  void uniform(int m, double* out) override {
    const Rcpp::NumericVector r = runif_(m);
    for (int i = 0; i < m; ++i) out[i] = r[i];
  }

 private:
  Rcpp::Function sample_int_, runif_;
};

// Individuals drawn under a fitted model (read_model) given their classes
// (1-based, one per individual): an integer matrix, one column per variable
// of the d, class by class and, in each class, block by block.
SEXP zelkora_draw(SEXP model, SEXP classes, SEXP nvar) {
  BEGIN_RCPP
  const int d = as_single_int(nvar);
  const FittedModel fm = read_model(model, d);
  const std::vector<double> cl = as_doubles(classes);
  const int n = static_cast<int>(cl.size()), K = static_cast<int>(fm.proportions.size());
  Rcpp::IntegerMatrix out(n, d);
  RDraws source;
  std::vector<int> rows, x;
  for (int k = 0; k < K; ++k) {
    rows.clear();
    for (int i = 0; i < n; ++i)
      if (cl[i] == k + 1) rows.push_back(i);
    const int m = static_cast<int>(rows.size());
    if (m == 0) continue;
    for (const zk::block_slot& B : fm.classes[k]) {
      const VectorXi& vars = B->variables();
      x.assign(static_cast<std::size_t>(m) * vars.size(), 0);
      B->draw(m, source, x.data());
      for (Eigen::Index j = 0; j < vars.size(); ++j)
        for (int r = 0; r < m; ++r) out(rows[r], vars[j]) = x[j * m + r];
    }
  }
  return out;
  END_RCPP
}

// Distinct rows of an integer matrix of codes in order of first
// appearance, with the sum of `weights` (NULL: 1 per row) over each and the
// 1-based distinct row of every row.
SEXP zelkora_profiles(SEXP codes, SEXP weights) {
  BEGIN_RCPP
  if (TYPEOF(codes) != INTSXP || !Rf_isMatrix(codes)) fail("codes: an integer matrix is needed");
  SEXP dim = Rf_getAttrib(codes, R_DimSymbol);
  const int n = INTEGER(dim)[0], d = INTEGER(dim)[1];
  check_codes(INTEGER(codes), n, d);
  const Eigen::Map<const MatrixXi> x(INTEGER(codes), n, d);
  datafile df(x);
  if (weights != R_NilValue) {
    const std::vector<double> w = as_doubles(weights);
    check_row_weights(w.data(), static_cast<R_xlen_t>(w.size()), n, "weights");
    df.eff_datafile.setZero();
    for (int i = 0; i < n; ++i) df.eff_datafile[df.localise[i]] += w[i];
  }
  Rcpp::IntegerMatrix prof(df.nbprofil, d);
  for (int j = 0; j < d; ++j)
    for (int p = 0; p < df.nbprofil; ++p) prof(p, j) = df.mat_datafile(p, j);
  Rcpp::IntegerVector row(n);
  for (int i = 0; i < n; ++i) row[i] = df.localise[i] + 1;
  return Rcpp::List::create(Rcpp::Named("profiles") = prof,
                            Rcpp::Named("counts") = convertvector<Rcpp::NumericVector>(df.eff_datafile),
                            Rcpp::Named("row") = row);
  END_RCPP
}

SEXP RUVivudazodiz(SEXP data, SEXP modalities, SEXP nbcluster, SEXP sigma_init, SEXP nb_restart, SEXP nb_iter_stop) {
  return entry(data, modalities, nbcluster, sigma_init, nb_restart, nb_iter_stop, R_NilValue, false);
}

SEXP RUVivudazodiz_seeded(SEXP data, SEXP modalities, SEXP nbcluster, SEXP sigma_init, SEXP nb_restart,
                          SEXP nb_iter_stop, SEXP seed) {
  return entry(data, modalities, nbcluster, sigma_init, nb_restart, nb_iter_stop, seed, true);
}

static const R_CallMethodDef call_methods[] = {{"RUVivudazodiz", (DL_FUNC)&RUVivudazodiz, 6},
                                               {"RUVivudazodiz_seeded", (DL_FUNC)&RUVivudazodiz_seeded, 7},
                                               {"zelkora_fit", (DL_FUNC)&zelkora_fit, 10},
                                               {"zelkora_fit_runs", (DL_FUNC)&zelkora_fit_runs, 10},
                                               {"zelkora_memory", (DL_FUNC)&zelkora_memory, 6},
                                               {"zelkora_profiles", (DL_FUNC)&zelkora_profiles, 2},
                                               {"zelkora_log_joint", (DL_FUNC)&zelkora_log_joint, 2},
                                               {"zelkora_class_marginals", (DL_FUNC)&zelkora_class_marginals, 1},
                                               {"zelkora_draw", (DL_FUNC)&zelkora_draw, 3},
                                               {"zelkora_cramer", (DL_FUNC)&zelkora_cramer, 2},
                                               {NULL, NULL, 0}};

void R_init_Zelkora(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_methods, NULL, NULL);
  // Keep the entry points findable by name as well, for .Call("RUVivudazodiz", ...).
  R_useDynamicSymbols(dll, TRUE);
}

}  // extern "C"
