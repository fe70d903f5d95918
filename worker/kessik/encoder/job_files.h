// Where a job's files live, and the rule for job IDs that become file names.
//
//   <data.path>/Download/<job ID>      the downloaded source
//   <data.path>/Upload/<job ID>/       the outputs, all uploaded
//
// A job ID comes from the video API service (or an RPC caller) and names a file and a
// folder that are later removed with everything in them, so it must be one plain path
// component: [A-Za-z0-9._-]+, and neither "." nor "..".
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace corvex::worker::kessik::encoder {

bool IsSafeJobId(std::string_view id);

// <data_path>/Upload/<job ID>, <data_path>/Download/<job ID>; an empty data_path is the
// working folder.
std::string UploadFolder(const std::string& data_path, const std::string& job_id);
std::string DownloadFolder(const std::string& data_path);
std::string DownloadFilePath(const std::string& data_path, const std::string& job_id);

}  // namespace corvex::worker::kessik::encoder
