// What the raster reader and the GeoTIFF writers share of GDAL inside tovra_datasets: its
// one-time set-up, the last error it reported on this thread, and an owning dataset handle.
#pragma once

#include <gdal_priv.h>

#include <memory>
#include <string>

namespace tovra::datasets::detail {

/// Registers GDAL's drivers and tovra's error handler, once per process.
void init_gdal();

/// GDAL's last error on this thread (kept by the handler instead of printed).
extern thread_local std::string last_gdal_error;

/// ": <GDAL's last error>", or "" when it reported none.
std::string gdal_reason();

struct DatasetCloser {
  void operator()(GDALDataset* d) const {
    if (d != nullptr) GDALClose(d);
  }
};
using DatasetHandle = std::unique_ptr<GDALDataset, DatasetCloser>;

}  // namespace tovra::datasets::detail
