// The update engine that every shell runs: image checks, one read of the flash, the plan, the
// backup, applying the plan (or the plain writer) with a stop request and progress, the report,
// and the verify and backup jobs. A shell adds only its dialogue, its progress display and its
// output; decisions are made on the values here, never on console text.
#pragma once

#include "update/flash_jobs.hpp"
#include "update/flash_size.hpp"
#include "update/image.hpp"
#include "update/outcome.hpp"
#include "update/update_job.hpp"
#include "update/update_runner.hpp"
