// The R boundary: the .Call entry points, the conversion and checking of
// their arguments, the search runs and the result list. This is the only
// unit that knows about R; the core it calls sees Eigen and the standard
// library alone.
//
// Every entry exchanges indices with R in the core's convention: variables,
// classes, block labels, distinct rows and the modalities of a
// correspondence count from 0, while the codes of the data are the
// modalities 1 ... m (0: a missing answer). The R functions convert once,
// where their own objects are made (R/zelkora-results.R).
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
#include "adaptive.h"
#include "association.h"
#include "block_kinds.h"
#include "datafile.h"
#include "information.h"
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

// The data set of zelkora()'s runs: the distinct rows that zelkora() has
// already found (zelkora_profiles), with their counts, taken as they are.
// Without counts, the rows are compressed here.
datafile profiles_datafile(const Arguments& a) {
  if (a.counts.empty()) return make_datafile(a);
  return datafile::of_profiles(data_matrix(a), convertvector<VectorXi>(a.modalities),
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
  zk::Options opt = zk::Options::chain_alone();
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
      at[q] = scaled_rows[q];
      for (Eigen::Index k = 0; k < lj.cols(); ++k) sub(q, k) = lj(scaled_rows[q], k);
    }
    out["scaled_rows"] = at;
    out["log_probapost"] = sub;
  }
  // With covariates: the coefficients of class membership (columns of the
  // design x classes, class 1 the baseline).
  if (r.fit.prior.active()) out["beta"] = to_r(r.fit.prior.beta);
  out["search_bic"] = r.search_bic;
  out["search_likelihood"] = r.search_like;
  out["polish"] = Rcpp::List::create(Rcpp::Named("iterations") = r.iterations, Rcpp::Named("converged") = r.converged,
                                     Rcpp::Named("loglik") = Rcpp::NumericVector(r.trace.begin(), r.trace.end()));
  {
    Rcpp::CharacterVector stage(r.history.size());
    Rcpp::NumericVector bic(r.history.size());
    for (std::size_t i = 0; i < r.history.size(); ++i) {
      stage[i] = zk::stage_name(r.history[i].stage);
      bic[i] = r.history[i].bic;
    }
    out["history"] = Rcpp::List::create(Rcpp::Named("stage") = stage, Rcpp::Named("bic") = bic);
  }
  if (r.climbed)
    out["refine"] = Rcpp::List::create(
        Rcpp::Named("moves") = r.moves, Rcpp::Named("chain_bic") = r.chain_bic,
        Rcpp::Named("chain_likelihood") = r.chain_like, Rcpp::Named("chain_fits") = static_cast<double>(r.chain_fits),
        Rcpp::Named("fits") = static_cast<double>(r.climb_fits), Rcpp::Named("merge_split_moves") = r.merge_split_moves,
        Rcpp::Named("merge_split_fits") = static_cast<double>(r.merge_split_fits),
        Rcpp::Named("group_moves") = r.group_moves, Rcpp::Named("group_fits") = static_cast<double>(r.group_fits),
        Rcpp::Named("path_moves") = r.path_moves, Rcpp::Named("path_sweeps") = static_cast<double>(r.path_sweeps),
        Rcpp::Named("polished_moves") = r.polished_moves,
        Rcpp::Named("polished_fits") = static_cast<double>(r.polished_fits));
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
    spec.opt = zk::Options::chain_alone();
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

// The arguments that the run entries share, converted and checked.
struct RunsCall {
  double tol = 0.0;
  int maxit = 0, threads = 1;
  bool missing = false;
  std::string stop_path;
};

RunsCall read_runs_call(SEXP runs, SEXP polish_tol, SEXP polish_maxit, SEXP threads_arg, SEXP missing, SEXP report,
                        SEXP stop_file) {
  RunsCall c;
  c.missing = read_missing(missing);
  if (TYPEOF(runs) != VECSXP) fail("runs: not a list");
  if (Rf_xlength(runs) < 1) fail("runs: no run");
  c.tol = as_single_double(polish_tol, "polish_tol");
  c.maxit = as_single_int(polish_maxit);
  check_count(c.maxit, "polish_maxit");
  c.threads = as_single_int(threads_arg);
  check_count(c.threads, "threads");
  if (c.threads < 1) fail("threads is " + str(c.threads) + "; at least 1 thread is needed");
  if (report != R_NilValue && !Rf_isFunction(report)) fail("report: not a function");
  if (stop_file != R_NilValue) {
    if (TYPEOF(stop_file) != STRSXP || Rf_xlength(stop_file) != 1 || STRING_ELT(stop_file, 0) == NA_STRING)
      fail("stop_file: not one file name");
    c.stop_path = Rf_translateChar(STRING_ELT(stop_file, 0));
  }
  return c;
}

// The element `name` of the list x, or nullptr.
SEXP list_element(SEXP x, const char* name) {
  SEXP names = Rf_getAttrib(x, R_NamesSymbol);
  for (R_xlen_t i = 0; i < Rf_xlength(x); ++i)
    if (!Rf_isNull(names) && std::string(CHAR(STRING_ELT(names, i))) == name) return VECTOR_ELT(x, i);
  return nullptr;
}

// Refuses, before any run starts, runs whose estimated memory exceeds the
// limit: as many runs as threads may be under way at once, at most the
// first `at_once` of a sequence; the largest of them decide.
void check_sequences_memory(const datafile& df, int d, const std::vector<Sequence>& seqs,
                            const std::vector<RunSpec>& specs, int threads) {
  // As many runs as threads may be under way at once, at most `at_once`
  // of a sequence; the largest of them decide whether they fit.
  std::vector<double> need;
  std::vector<std::size_t> whose;
  for (const Sequence& s : seqs)
    for (std::size_t i = 0; i < s.at_once; ++i) {
      const RunSpec& spec = specs[s.runs[i]];
      int labels = 0, block = 0;
      std::vector<double> sig(spec.labels.data(), spec.labels.data() + spec.labels.size());
      label_extent(sig, labels, block);
      need.push_back(run_memory(df.nbprofil, d, spec.K, labels, block, 1));
      whose.push_back(s.runs[i]);
    }
  if (need.empty()) return;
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
  check_memory_total(total, df.nbprofil, d, top.K, labels, static_cast<int>(at_once));
}

// Makes the runs of one call with `make` (the core's runs, on the threads
// of an arena of `threads`, stopped by the controller's check) and lists
// their results in the order of `specs`, each the list that fit_entry
// returns, NULL for a run not made. `report`, when a function, is called on
// R's thread with the index, the result and the seconds of every run as
// soon as it has ended; `stop_path`, when not empty, stops every run (and the call, with
// an error) as soon as a file of that name exists.
Rcpp::List make_runs(
    const datafile& df, const std::vector<RunSpec>& specs, const std::vector<SEXP>& nbclusters, int threads,
    SEXP report, const std::string& stop_path,
    const std::function<void(std::vector<RunResult>&, std::atomic<int>*, const std::function<void()>&)>& make) {
  const R_xlen_t R = static_cast<R_xlen_t>(specs.size());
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
      SEXP seconds = PROTECT(Rf_ScalarReal(res[r].seconds));
      SEXP call = PROTECT(Rf_lang4(report, index, VECTOR_ELT(out, static_cast<R_xlen_t>(r)), seconds));
      Rf_eval(call, R_GlobalEnv);
      UNPROTECT(3);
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
      threads, ctl, [&] { make(res, finished.get(), ctl.check()); },
      report == R_NilValue && stop_path.empty() ? std::function<void()>() : between);
  for (R_xlen_t r = 0; r < R; ++r)
    if (finished[r].load(std::memory_order_acquire) && !listed[r]) out[r] = run_list(res[r], df, nbclusters[r]);
  return out;
}

// All the runs of one zelkora() call at once, on the distinct rows of its
// data with their counts (each row of `data` is taken as a profile when
// `counts` is given, see profiles_datafile): runs is a list of lists with
// elements nbcluster, sigma, nb_iter_stop and seed (as fit_entry takes
// them), optionally a start per class and the climb's budget `refine`, and
// optionally `group` and `agree`: the runs of one group (one number of
// classes) form an adaptive sequence (see Sequence), its runs with a start
// first. The sequences go to the threads longest first (searched runs,
// then by decreasing number of classes), each run's candidates in parallel
// too. `report`, when a function, is called on R's thread with the index,
// the result and the wall time in seconds of every run as soon as it has
// ended. `stop_file`, when a
// path, stops every run (and the call, with an error) as soon as a file of
// that name exists: the session that handed these runs to a worker process
// creates it when it is interrupted. The result is the
// list of the runs' results in the order given, each the list that
// fit_entry returns, NULL for a run its sequence did not need.
// The design rows of the profiles of a call (NULL: no covariates): a
// numeric matrix of one row per profile, finite, its first column 1 (the
// intercept of every class's prior).
zk::Design read_design(SEXP design, int profiles) {
  if (Rf_isNull(design)) return zk::Design();
  if (!Rf_isMatrix(design) || TYPEOF(design) != REALSXP) fail("design: not a numeric matrix");
  const int n = Rf_nrows(design), q = Rf_ncols(design);
  if (n != profiles)
    fail("design has " + str(n) + " rows for " + str(profiles) + " profiles; it needs one row per profile");
  if (q < 1) fail("design has no column; its first column is the intercept");
  const double* x = REAL(design);
  auto m = std::make_shared<Eigen::MatrixXd>(n, q);
  for (int j = 0; j < q; ++j)
    for (int i = 0; i < n; ++i) {
      const double v = x[static_cast<std::size_t>(j) * n + i];
      if (!std::isfinite(v)) fail("design: row " + str(i + 1) + ", column " + str(j + 1) + " is not finite");
      if (j == 0 && v != 1.0) fail("design: its first column must be 1 (the intercept); row " + str(i + 1) + " is not");
      (*m)(i, j) = v;
    }
  return m;
}

SEXP fit_runs_entry(SEXP data, SEXP modalities, SEXP runs, SEXP polish_tol, SEXP polish_maxit, SEXP threads_arg,
                    SEXP counts, SEXP missing, SEXP report, SEXP stop_file, SEXP design) {
  BEGIN_RCPP
  try {
    const RunsCall call = read_runs_call(runs, polish_tol, polish_maxit, threads_arg, missing, report, stop_file);
    const R_xlen_t R = Rf_xlength(runs);
    const double tol = call.tol;
    const int maxit = call.maxit;
    const int threads = call.threads;
    const std::string& stop_path = call.stop_path;
    std::vector<RunSpec> specs(static_cast<std::size_t>(R));
    std::vector<SEXP> nbclusters(static_cast<std::size_t>(R));
    std::vector<Sequence> seqs;
    std::vector<int> group_of;  // the group number of every sequence (0: none)
    // The data, converted and checked once for all the runs.
    Arguments base = convert_data(data, modalities);
    read_counts(counts, base);
    base.missing = call.missing;
    check_data(base);
    for (R_xlen_t r = 0; r < R; ++r) {
      SEXP run = VECTOR_ELT(runs, r);
      const std::string at = "runs[[" + str(r + 1) + "]]";
      if (TYPEOF(run) != VECSXP) fail(at + ": not a list");
      auto find = [&](const char* name) -> SEXP { return list_element(run, name); };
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
      // A run states what it makes: the chain alone unless its elements
      // turn on the climb and the moves after it.
      specs[r].opt = zk::Options::chain_alone();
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
      // The climb on local scores (0: none, 1: after the moves, 2: in place
      // of the climb and the moves of several variables), and the blocks its
      // variables try (0: every block of the class).
      count_field("local_moves", 0, specs[r].opt.local_moves);
      if (specs[r].opt.local_moves > zk::Options::local_instead)
        fail(at + ": local_moves is " + str(specs[r].opt.local_moves) + "; it must be 0, 1 or 2");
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
    datafile df = profiles_datafile(base);
    df.design = read_design(design, df.nbprofil);
    check_sequences_memory(df, base.d, seqs, specs, threads);
    return make_runs(df, specs, nbclusters, threads, report, stop_path,
                     [&](std::vector<RunResult>& res, std::atomic<int>* finished, const std::function<void()>& check) {
                       zk::run_sequences(df, seqs, specs, res, finished, check);
                     });
  } catch (std::bad_alloc&) {
    fail("not enough memory for this problem");
  }
  END_RCPP
}

// The settings of the analysis: the defaults of zk::Options with those of
// the named list `settings` (NULL: none) in their place, under the names of
// zelkora_options() (the polishing and nb_restart excepted: the call and
// its plan give them).
zk::Options read_settings(SEXP settings) {
  zk::Options o;
  if (settings == R_NilValue) return o;
  if (TYPEOF(settings) != VECSXP) fail("settings: not a list");
  SEXP names = Rf_getAttrib(settings, R_NamesSymbol);
  if (Rf_xlength(settings) > 0 && Rf_isNull(names)) fail("settings: the elements have no names");
  for (R_xlen_t i = 0; i < Rf_xlength(settings); ++i) {
    const std::string name = CHAR(STRING_ELT(names, i));
    SEXP v = VECTOR_ELT(settings, i);
    const std::string what = "settings$" + name;
    const auto count = [&](int lo, int& out) {
      const int x = as_single_int(v);
      check_count(x, what.c_str());
      if (x < lo || x > 10000) fail(what + " is " + str(x) + "; it must lie in " + str(lo) + " ... 10000");
      out = x;
    };
    const auto number = [&](double lo, double hi, double& out) {
      const double x = as_single_double(v, what.c_str());
      if (!(x >= lo && x <= hi)) fail(what + " is " + str(x) + "; it must lie in " + str(lo) + " ... " + str(hi));
      out = x;
    };
    if (name == "nb_iter_stop") {
      // As the runs of the fit entries take it: any whole number from 0.
      o.nb_iter_stop = as_single_int(v);
      check_count(o.nb_iter_stop, what.c_str());
    } else if (name == "refine")
      number(0.0, 1e6, o.refine);
    else if (name == "starts")
      count(1, o.starts);
    else if (name == "merge_splits")
      count(0, o.merge_splits);
    else if (name == "rounds_of_groups")
      count(0, o.group_rounds);
    else if (name == "redraws_of_groups")
      count(0, o.group_redraws);
    else if (name == "rounds_of_paths")
      count(0, o.path_rounds);
    else if (name == "path_iterations")
      count(0, o.climb_path_iterations);
    else if (name == "agree")
      number(0.0, 1e300, o.agree);
    else if (name == "link")
      number(0.0, 1.0, o.informed_link);
    else if (name == "most")
      count(1, o.informed_most);
    else if (name == "local_moves") {
      count(0, o.local_moves);
      if (o.local_moves > zk::Options::local_instead) fail(what + ": 0, 1 or 2");
    } else if (name == "local_partners")
      count(0, o.local_partners);
    else if (name == "patience_work")
      number(0.0, 1e300, o.patience_work);
    else if (name == "polished_moves")
      count(0, o.polished_moves);
    else if (name == "polished_work")
      number(0.0, 1e300, o.polished_work);
    else
      fail("settings: no setting " + name);
  }
  return o;
}

// zelkora()'s adaptive analysis (zk::adaptive_runs): runs is its plan, a
// list of lists with elements nbcluster, sigma, seed, `searched` (TRUE: a
// searched run, FALSE: an independence run) and `run` (its number among
// the runs of its kind and number of classes, from 1); settings as
// read_settings() takes them. The other arguments and the result as those
// of fit_runs_entry (`design` included); a searched run its sequence did
// not need is NULL.
SEXP analysis_entry(SEXP data, SEXP modalities, SEXP runs, SEXP settings, SEXP polish_tol, SEXP polish_maxit,
                    SEXP threads_arg, SEXP counts, SEXP missing, SEXP report, SEXP stop_file, SEXP design) {
  BEGIN_RCPP
  try {
    const RunsCall call = read_runs_call(runs, polish_tol, polish_maxit, threads_arg, missing, report, stop_file);
    zk::Options opt = read_settings(settings);
    opt.polish_tol = call.tol;
    opt.polish_maxit = call.maxit;
    const R_xlen_t R = Rf_xlength(runs);
    Arguments base = convert_data(data, modalities);
    read_counts(counts, base);
    base.missing = call.missing;
    check_data(base);
    std::vector<zk::PlannedRun> plan(static_cast<std::size_t>(R));
    std::vector<SEXP> nbclusters(static_cast<std::size_t>(R));
    SEXP no_search = PROTECT(Rf_ScalarInteger(0));
    for (R_xlen_t r = 0; r < R; ++r) {
      SEXP run = VECTOR_ELT(runs, r);
      const std::string at = "runs[[" + str(r + 1) + "]]";
      if (TYPEOF(run) != VECSXP) fail(at + ": not a list");
      auto field = [&](const char* name) -> SEXP {
        SEXP v = list_element(run, name);
        if (v == nullptr) fail(at + ": no element " + name);
        return v;
      };
      Arguments a = run_arguments(base, field("nbcluster"), field("sigma"), no_search, field("seed"));
      check_fields(a, true);
      SEXP searched = field("searched");
      if (TYPEOF(searched) != LGLSXP || Rf_xlength(searched) != 1 || LOGICAL(searched)[0] == NA_LOGICAL)
        fail(at + ": searched must be TRUE or FALSE");
      const int number = as_single_int(field("run"));
      check_count(number, (at + ": run").c_str());
      if (number < 1) fail(at + ": run is " + str(number) + "; runs are numbered from 1");
      zk::PlannedRun& p = plan[static_cast<std::size_t>(r)];
      p.K = a.K;
      p.seed = a.seed;
      p.run = number;
      p.searched = LOGICAL(searched)[0] != 0;
      p.labels = convertvector<VectorXi>(a.sigma);
      nbclusters[static_cast<std::size_t>(r)] = field("nbcluster");
    }
    UNPROTECT(1);
    for (std::size_t r = 0; r < plan.size(); ++r)
      for (std::size_t q = 0; q < r; ++q)
        if (plan[q].K == plan[r].K && plan[q].searched == plan[r].searched && plan[q].run == plan[r].run)
          fail("runs[[" + str(r + 1) + "]]: a second " + (plan[r].searched ? "searched" : "independence") + " run " +
               str(plan[r].run) + " of nbcluster " + str(plan[r].K));
    std::vector<RunSpec> specs = zk::runs_of_plan(plan, opt);
    datafile df = profiles_datafile(base);
    df.design = read_design(design, df.nbprofil);
    check_sequences_memory(df, base.d, zk::independence_sequences(plan), specs, call.threads);
    check_sequences_memory(df, base.d, zk::searched_sequences(plan, opt), specs, call.threads);
    return make_runs(df, specs, nbclusters, call.threads, report, call.stop_path,
                     [&](std::vector<RunResult>& res, std::atomic<int>* finished, const std::function<void()>& check) {
                       zk::adaptive_runs(df, plan, opt, specs, res, finished, check);
                     });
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
                      SEXP counts, SEXP missing, SEXP report, SEXP stop_file, SEXP design) {
  return fit_runs_entry(data, modalities, runs, polish_tol, polish_maxit, threads, counts, missing, report, stop_file,
                        design);
}

SEXP zelkora_analysis(SEXP data, SEXP modalities, SEXP runs, SEXP settings, SEXP polish_tol, SEXP polish_maxit,
                      SEXP threads, SEXP counts, SEXP missing, SEXP report, SEXP stop_file, SEXP design) {
  return analysis_entry(data, modalities, runs, settings, polish_tol, polish_maxit, threads, counts, missing, report,
                        stop_file, design);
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

// A fitted model as R hands it over: list(proportions, classes), a class
// being a list of blocks list(vars, rho, alpha, tau, delta) with 0-based
// variables and modalities, as in the result lists (delta: q x m_1, or NULL
// for one variable). Variables must lie in 0 ... d - 1. Each block is made by the kind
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
        if (!(v[j] >= 0.0 && v[j] < d)) fail("model: a block names a variable outside the columns of codes");
        B.vars[j] = static_cast<int>(v[j]);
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
            if (!(c >= 0.0 && c < B.alpha[j].size())) fail("model: delta holds a modality outside the levels");
            B.delta(j, h) = static_cast<int>(c);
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
  check_codes(INTEGER(codes), n, d);
  check_row_weights(REAL(w), Rf_xlength(w), n, "w");
  // The codes renumbered 1, 2, ... over the levels some row shows (0 stays
  // missing), so that a pair's table has one cell per pair of levels shown,
  // however large the codes: a level no row shows adds nothing to a table.
  const int* x = INTEGER(codes);
  std::vector<int> shown_codes(static_cast<std::size_t>(n) * d);
  VectorXi shown = VectorXi::Zero(d);
  for (int j = 0; j < d; ++j) {
    const int* col = x + static_cast<std::size_t>(j) * n;
    int top = 0;
    for (int i = 0; i < n; ++i) top = std::max(top, col[i]);
    std::vector<int> place(static_cast<std::size_t>(top) + 1, 0);
    for (int i = 0; i < n; ++i) place[col[i]] = 1;
    for (int h = 1; h <= top; ++h)
      if (place[h]) place[h] = ++shown[j];
    place[0] = 0;
    for (int i = 0; i < n; ++i) shown_codes[static_cast<std::size_t>(j) * n + i] = place[col[i]];
  }
  for (int a = 0; a < d; ++a)
    for (int b = a + 1; b < d; ++b)
      if (static_cast<double>(shown[a]) * static_cast<double>(shown[b]) > kMaxTableCells)
        fail("codes: columns " + str(a + 1) + " and " + str(b + 1) + " show " + str(shown[a]) + " and " +
             str(shown[b]) + " levels, too many for their table");
  return to_r(zk::weighted_association(shown_codes.data(), n, d, REAL(w), shown, shown));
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

// The observed information of a fitted model (read_model) on the rows of
// an integer matrix of codes (0: a missing answer) with their counts, on
// the coordinates of `theta`: an integer matrix with one row per
// coordinate and the columns kind (1 proportion, 2 alpha, 3 tau, 4 rho),
// then class, block, variable of the block and level, counted from 0 (-1
// where the kind has none; see information.h).
SEXP zelkora_information(SEXP model, SEXP codes, SEXP counts, SEXP theta) {
  BEGIN_RCPP
  if (TYPEOF(codes) != INTSXP || !Rf_isMatrix(codes)) fail("codes: an integer matrix is needed");
  SEXP dim = Rf_getAttrib(codes, R_DimSymbol);
  const int n = INTEGER(dim)[0], d = INTEGER(dim)[1];
  check_codes(INTEGER(codes), n, d);
  const MatrixXi x = Eigen::Map<const MatrixXi>(INTEGER(codes), n, d);
  const std::vector<double> w = as_doubles(counts);
  check_row_weights(w.data(), static_cast<R_xlen_t>(w.size()), n, "counts");
  if (TYPEOF(theta) != INTSXP || !Rf_isMatrix(theta) || INTEGER(Rf_getAttrib(theta, R_DimSymbol))[1] != 5)
    fail("theta: an integer matrix of 5 columns is needed");
  const int p = INTEGER(Rf_getAttrib(theta, R_DimSymbol))[0];
  const FittedModel fm = read_model(model, d);
  for (const auto& cls : fm.classes)
    for (const zk::block_slot& B : cls) {
      const VectorXi& vars = B->variables();
      for (Eigen::Index j = 0; j < vars.size(); ++j)
        for (int i = 0; i < n; ++i)
          if (x(i, vars[j]) > B->marginal(j).size())
            fail("codes: column " + str(vars[j] + 1) + " holds code " + str(x(i, vars[j])) + " (row " + str(i + 1) +
                 ") outside the levels of the model");
    }
  const int* t = INTEGER(theta);
  std::vector<zk::FreeParameter> coords(static_cast<std::size_t>(p));
  for (int r = 0; r < p; ++r) {
    const int kind = t[r];
    if (kind < 1 || kind > 4) fail("theta: row " + str(r + 1) + " has kind " + str(kind) + " (1 ... 4 are known)");
    coords[static_cast<std::size_t>(r)] = {static_cast<zk::FreeParameter::Kind>(kind - 1), t[r + p], t[r + 2 * p],
                                           t[r + 3 * p], t[r + 4 * p]};
  }
  const VectorXd cw = Eigen::Map<const VectorXd>(w.data(), n);
  try {
    Controller ctl;
    Eigen::MatrixXd info;
    std::string problem;
    run_in_arena(option_threads(), ctl, [&] {
      try {
        info = zk::observed_information(fm.proportions, fm.classes, zk::block_kinds::standard(), x, cw, coords,
                                        zk::Options::information_step, ctl.check());
      } catch (std::invalid_argument& e) {
        problem = e.what();
      } catch (std::domain_error& e) {
        problem = e.what();
      }
    });
    if (!problem.empty()) fail(problem);
    return to_r(info);
  } catch (std::bad_alloc&) {
    fail("not enough memory for the information of this model");
  }
  END_RCPP
}

// Individuals drawn under a fitted model (read_model) given their classes
// (0-based, one per individual): an integer matrix, one column per variable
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
      if (cl[i] == k) rows.push_back(i);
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
// distinct row of every row (0-based).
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
  for (int i = 0; i < n; ++i) row[i] = df.localise[i];
  return Rcpp::List::create(Rcpp::Named("profiles") = prof,
                            Rcpp::Named("counts") = convertvector<Rcpp::NumericVector>(df.eff_datafile),
                            Rcpp::Named("row") = row);
  END_RCPP
}

// The settings of zelkora()'s analysis with their defaults, those of
// zk::Options, under the names zelkora_control() gives them.
SEXP zelkora_options() {
  BEGIN_RCPP
  const zk::Options o;
  return Rcpp::List::create(
      Rcpp::Named("nb_restart") = o.nb_restart, Rcpp::Named("nb_iter_stop") = o.nb_iter_stop,
      Rcpp::Named("polish_tol") = o.polish_tol, Rcpp::Named("polish_maxit") = o.polish_maxit,
      Rcpp::Named("refine") = o.refine, Rcpp::Named("starts") = o.starts, Rcpp::Named("merge_splits") = o.merge_splits,
      Rcpp::Named("rounds_of_groups") = o.group_rounds, Rcpp::Named("redraws_of_groups") = o.group_redraws,
      Rcpp::Named("rounds_of_paths") = o.path_rounds, Rcpp::Named("path_iterations") = o.climb_path_iterations,
      Rcpp::Named("agree") = o.agree, Rcpp::Named("link") = o.informed_link, Rcpp::Named("most") = o.informed_most,
      Rcpp::Named("local_moves") = o.local_moves, Rcpp::Named("local_partners") = o.local_partners,
      Rcpp::Named("patience_work") = o.patience_work, Rcpp::Named("polished_moves") = o.polished_moves,
      Rcpp::Named("polished_work") = o.polished_work);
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
                                               {"zelkora_fit_runs", (DL_FUNC)&zelkora_fit_runs, 11},
                                               {"zelkora_analysis", (DL_FUNC)&zelkora_analysis, 12},
                                               {"zelkora_memory", (DL_FUNC)&zelkora_memory, 6},
                                               {"zelkora_profiles", (DL_FUNC)&zelkora_profiles, 2},
                                               {"zelkora_log_joint", (DL_FUNC)&zelkora_log_joint, 2},
                                               {"zelkora_class_marginals", (DL_FUNC)&zelkora_class_marginals, 1},
                                               {"zelkora_information", (DL_FUNC)&zelkora_information, 4},
                                               {"zelkora_draw", (DL_FUNC)&zelkora_draw, 3},
                                               {"zelkora_cramer", (DL_FUNC)&zelkora_cramer, 2},
                                               {"zelkora_options", (DL_FUNC)&zelkora_options, 0},
                                               {NULL, NULL, 0}};

void R_init_Zelkora(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_methods, NULL, NULL);
  // Keep the entry points findable by name as well, for .Call("RUVivudazodiz", ...).
  R_useDynamicSymbols(dll, TRUE);
}

}  // extern "C"
