// libFuzzer target over the plug-in watch file: JSON written by a plug-in
// inside a 3D application. The watcher's own reading (the file as bytes, then
// JSON, then the record) either gives a job or a refusal; a job survives the
// round trip through the form the job queue stores, and its frame list reads
// or is refused cleanly.
#include "WatchFileFuzz.h"

#include "FuzzSupport.h"
#include "common/FrameList.h"
#include "jobs/PluginJob.h"

#include <cstdint>
#include <string>

using namespace vantorell;

int watchfilefuzz::fuzzOne(const uint8_t *data, size_t size) {
    attr_utils::Json object;
    try {
        object = attr_utils::Json::parse(data, data + size);
    } catch (const attr_utils::Json::exception &) {
        return 0;  // "Could not load the watch file from a plugin"
    }
    PluginJob job;
    try {
        if (!object.is_object()) return 0;
        job = PluginJob::from_dict(object);
    } catch (const attr_utils::AttrError &) {
        return 0;  // "Could not process the watch file from a plugin"
    }
    (void)job.toString();
    const attr_utils::Json stored = attr_utils::Json::parse(job.as_dict().dump());
    if (PluginJob::from_dict(stored) != job) fuzzsupport::finding("the stored form reads back as another job");
    (void)losar_to_set_checked(job.framelist, MaxFramesPerJob);
    for (const PluginSubscene &s : job.subscenes) (void)losar_to_set_checked(s.framelist, MaxFramesPerJob);
    return 0;
}
