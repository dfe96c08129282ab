#include "gdal_common.h"

#include <cpl_conv.h>
#include <cpl_error.h>

#include <cstdint>
#include <mutex>

namespace tovra::datasets::detail {

// GDAL keeps its drivers and error handler process-wide: registered once, errors kept per
// thread so that ours can say what went wrong instead of GDAL printing to the terminal.
thread_local std::string last_gdal_error;

namespace {

void gdal_error(CPLErr level, CPLErrorNum, const char* message) {
  if (level >= CE_Failure && message != nullptr) last_gdal_error = message;
}

}  // namespace

void init_gdal() {
  static std::once_flag once;
  std::call_once(once, [] {
    GDALAllRegister();
    CPLSetErrorHandler(gdal_error);
    // GDAL's block cache defaults to 5 % of the memory (1.2 GB here), kept for the process's
    // life; tovra reads each block about once, so 256 MB does unless the user says otherwise.
    if (CPLGetConfigOption("GDAL_CACHEMAX", nullptr) == nullptr) GDALSetCacheMax64(int64_t{256} << 20);
  });
}

std::string gdal_reason() {
  return last_gdal_error.empty() ? std::string() : ": " + last_gdal_error;
}

}  // namespace tovra::datasets::detail
