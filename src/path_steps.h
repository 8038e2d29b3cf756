// Steps on the correspondences of a fit: the paths of every block set from
// the posteriors of the last E-step, then more EM, while a path changes.
#ifndef ZELKORA_PATH_STEPS_H
#define ZELKORA_PATH_STEPS_H

#include "candidates.h"
#include "datafile.h"
#include "options.h"

namespace zk {

// At most Options::path_sweeps sweeps over the fit `current`, each setting
// the paths of every block of every class from the posteriors of the last
// E-step (block_law::refit_discrete) and continuing the EM
// Options::path_iterations iterations; they stop at a sweep that changes
// no path. The result replaces the fit when its BIC beats that of the fit
// given the same EM iterations by more than Options::min_gain (the
// structure stays). Draws nothing. *fits_made gets the number of sweeps
// that changed a path; on_fit runs before each and before the reference.
bool path_steps(const datafile& data, Candidate& current, const Callback& on_fit = Callback(),
                long long* fits_made = nullptr);

}  // namespace zk

#endif
