// What the tray icon says while uploads run.
#include "ui/window/TrayStatus.h"

#include <gtest/gtest.h>

using namespace vantorell;

// Feeds one TrayStatus the online state and upload progress, then compares the strings it builds.
// 42 of 100 reads as 42%, and a total of 0 reads as 0% rather than dividing by it. The last call,
// with false, takes the job's line away.
TEST(TrayStatus, OnlineStateAndUploadsInTooltipAndMenu) {
    TrayStatus s;
    EXPECT_EQ(s.tooltip(), "Vantorell Agent Offline");
    EXPECT_TRUE(s.uploadLines().isEmpty());
    s.setOnline(true);
    s.uploadMoved("job12", 42, 100, true);
    s.uploadMoved("job9", 0, 0, true);
    EXPECT_EQ(s.uploadLines(), (QStringList{"Uploading job12: 42%", "Uploading job9: 0%"}));
    EXPECT_EQ(s.tooltip(), "Vantorell Agent Online\nUploading job12: 42%\nUploading job9: 0%");
    s.uploadMoved("job12", 100, 100, false);
    EXPECT_EQ(s.uploadLines(), QStringList{"Uploading job9: 0%"});
}

TEST(TrayStatus, PausedUploadsSaySo) {
    TrayStatus s;
    s.setOnline(true);
    EXPECT_EQ(s.pauseText(), "Pause uploads");
    // Pausing changes the wording but keeps the progress: 42% survives the pause and the resume.
    // The general "Uploads paused" line appears only while no upload is listed.
    s.setPaused(true);
    EXPECT_EQ(s.pauseText(), "Resume uploads");
    EXPECT_EQ(s.tooltip(), "Vantorell Agent Online\nUploads paused");
    s.uploadMoved("job12", 42, 100, true);
    EXPECT_EQ(s.uploadLines(), QStringList{"Upload of job12 paused at 42%"});
    EXPECT_EQ(s.tooltip(), "Vantorell Agent Online\nUpload of job12 paused at 42%");
    s.setPaused(false);
    EXPECT_EQ(s.uploadLines(), QStringList{"Uploading job12: 42%"});
}
