/*
 * Exercises the model store against a local HTTP server and a scratch folder, so that downloads,
 * redirects, broken transfers and damaged files can be produced at will and the results read back
 * from disk. The ModelStoreTest fixture supplies options that point at this server with empty
 * publisher tables; a test then fills in the sums, sizes or checkpoints it needs. Two storage
 * forms are covered: single ggml files, and checkpoint folders whose files are fetched one after
 * another and can be resumed. Tests typically set a reply, call the store, then compare the
 * returned path, the bytes on disk, leftover .part files and the server's request counts. Those
 * counts are what prove that a file already in place was not fetched again.
 */
#include "platform/digest.h"
#include "platform/process.h"
#include "speech/store/model_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "expect_throw.h"
#include "fixtures.h"
#include "loopback_http_server.h"
#include "speech/engine/engine.h"
#include "speech/errors.h"

namespace olvadin::speech {
namespace {

namespace fs = std::filesystem;
using olvadin::testing::HttpReply;
using olvadin::testing::LoopbackHttpServer;
using olvadin::testing::ScratchDir;
using olvadin::testing::sorted_file_names;
using ::testing::HasSubstr;
using ::testing::Not;

// A file that cannot be opened gives an empty string instead of an error, so a missing file shows
// up as a failed comparison in the caller. Binary mode keeps line-end bytes unchanged on Windows.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces whatever the file held before. The folder must already exist, since opening a stream
// does not create one. A failed assertion here returns from this helper alone; the calling test
// runs on.
void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    // Closing first flushes the buffer, so a write error that appears at that point is still seen
    // by the check of the stream state.
    out.close();
    // Windows refuses to rewrite a file that a live model still maps.
    ASSERT_TRUE(out) << "cannot write " << path;
}

// Gives the sum in the text form that the whisper_sha1 option holds, so a test can publish the sum
// of bytes it made up itself.
std::string sha1_hex(const std::string& bytes) {
    olvadin::platform::Hasher hasher(olvadin::platform::HashKind::sha1);
    hasher.add(bytes.data(), bytes.size());
    return olvadin::platform::hex(hasher.finish());
}

// Same as sha1_hex but for the hub checkpoints, whose file entries carry a SHA-256.
std::string sha256_hex(const std::string& bytes) {
    olvadin::platform::Hasher hasher(olvadin::platform::HashKind::sha256);
    hasher.add(bytes.data(), bytes.size());
    return olvadin::platform::hex(hasher.finish());
}

// Deterministic filler that no checksum table knows.
std::string pattern_bytes(size_t size, uint32_t seed = 12345) {
    std::string bytes(size, '\0');
    // The state is unsigned 32-bit, so the multiplication wraps by definition and gives the same
    // bytes on every platform. With the same seed, a shorter result is a prefix of a longer one;
    // use different seeds where contents must differ.
    uint32_t state = seed;
    for (auto& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        // Takes the top eight bits, because the low bits of such a generator repeat after short
        // periods. Seed 12345 gives the state 87628868 after one step, and shifting that right by
        // 24 makes the first byte 5.
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

// Everything in the folder whose name ends in ".part".
std::vector<fs::path> part_files(const fs::path& folder) {
    std::vector<fs::path> found;
    // Iterating over a missing folder would throw. Returning an empty list lets a test assert that
    // no .part file is left even when the folder was not created.
    if (!fs::is_directory(folder)) return found;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().extension() == ".part") found.push_back(entry.path());
    return found;
}

// Sets an environment variable (or removes it with nullopt) and restores it afterwards.
class EnvOverride {
public:
    // The old value is read in the initializer list, before the body changes the variable; the
    // other way round the destructor would restore the override itself.
    EnvOverride(const char* name, std::optional<std::string> value)
        : name_(name), old_(platform::environment(name)) {
        EXPECT_TRUE(platform::set_environment(name, value)) << name;
    }
    // An old_ of nullopt removes the variable again, so one that was unset does not come back as
    // an empty one.
    ~EnvOverride() { platform::set_environment(name_, old_); }
    // A copy would restore the old value a second time, possibly while another override is still
    // in force.
    EnvOverride(const EnvOverride&) = delete;
    EnvOverride& operator=(const EnvOverride&) = delete;

private:
    // Just the pointer is kept, so the name must outlive this object. The callers pass string
    // constants.
    const char* name_;
    std::optional<std::string> old_;
};

// GoogleTest builds a new fixture object for each test, so request counts start at zero and no
// file is carried over from one test to the next.
class ModelStoreTest : public ::testing::Test {
protected:
    // Starting point for the stores under test. The tables are set to empty maps, which is
    // different from leaving the options unset: with hub_checkpoints unset the store answers from
    // its published table, as the last test in the document relies on.
    StoreOptions options() const {
        StoreOptions o;
        o.folder = folder();
        o.whisper_base_url = server.base_url() + "/models";
        o.connect_timeout_s = 5;
        o.whisper_sha1 = std::map<std::string, std::string>{};  // nothing published here
        // Nor any publisher's checkpoint: every name is a ggml file, as in the earlier version.
        o.hub_base_url = server.base_url() + "/hub";
        o.hub_checkpoints = std::map<std::string, HubCheckpoint>{};
        return o;
    }
    // The fixture does not create this folder. Tests that place files in it first must call
    // create_directories, and others can assert that it still does not exist.
    fs::path folder() const { return scratch / "models"; }

    LoopbackHttpServer server;
    ScratchDir scratch;
};

// The user's cache folder is named by a variable of its own, else found under the home folder.
#ifdef _WIN32
constexpr const char* kCacheVariable = "LOCALAPPDATA";
constexpr const char* kHomeVariable = "USERPROFILE";
// Built from two parts so that the separator is the platform's own and the path compares equal to
// the one the store builds.
const fs::path kCacheUnderHome = fs::path("AppData") / "Local";
#else
constexpr const char* kCacheVariable = "XDG_CACHE_HOME";
constexpr const char* kHomeVariable = "HOME";
const fs::path kCacheUnderHome = ".cache";
#endif

TEST(DefaultModelFolder, FollowsTheCacheVariableThenTheHomeFolder) {
    ScratchDir scratch;
    const fs::path home = scratch / "home";
    const fs::path cache = scratch / "cache";
    struct Case {
        std::optional<std::string> variable;
        fs::path expected;
    };
    // Order of the decision: an absolute cache variable wins, and an unset, empty or relative one
    // falls back to the home folder.
    const Case cases[] = {
        {utf8_string(cache), cache / "olvadin" / "models"},
        {std::nullopt, home / kCacheUnderHome / "olvadin" / "models"},
        {"", home / kCacheUnderHome / "olvadin" / "models"},
        {"relative/cache", home / kCacheUnderHome / "olvadin" / "models"},  // not absolute: ignored
    };
    // Set once outside the loop, so the fallback cases resolve against the scratch folder and not
    // the real home of whoever runs the tests.
    EnvOverride home_env(kHomeVariable, utf8_string(home));
    for (const auto& c : cases) {
        // Lives for one pass of the loop, so the variable is back to its outer value before the
        // next case sets it.
        EnvOverride cache_env(kCacheVariable, c.variable);
        EXPECT_EQ(default_model_folder(), c.expected) << c.variable.value_or("(unset)");
        EXPECT_EQ(ModelStore().folder(), c.expected) << "an empty folder option uses the default";
    }
    // Both calls in the loop merely compute a path; building a store must not leave folders
    // behind.
    EXPECT_FALSE(fs::exists(cache)) << "the folder is created only when a download needs it";
}

TEST_F(ModelStoreTest, DownloadsIntoANewFolderReportingProgressAndCheckingSha1) {
    // That is 3145745 bytes: large enough to arrive in several pieces, and the odd 17 bytes leave
    // a last piece that does not fill a round buffer size.
    const std::string body = pattern_bytes(3 * 1024 * 1024 + 17);
    server.set("/models/ggml-tiny.bin", HttpReply::ok(body));
    StoreOptions o = options();
    o.folder = scratch / "cache" / "olvadin" / "models";  // does not exist yet
    // The body is filler and not a ggml model. With a published sum for the name, a matching SHA-1
    // is enough for the store to accept it.
    o.whisper_sha1 = std::map<std::string, std::string>{{"tiny", sha1_hex(body)}};
    const ModelStore store(o);

    std::vector<std::pair<uint64_t, uint64_t>> calls;
    // The callback gets the bytes received so far and the size of the whole file, not the size of
    // the latest piece.
    const fs::path file = store.whisper_model(
        "tiny", [&](uint64_t received, uint64_t total) { calls.emplace_back(received, total); });

    EXPECT_EQ(file, o.folder / "ggml-tiny.bin");
    EXPECT_EQ(read_bytes(file), body);
    EXPECT_TRUE(part_files(o.folder).empty());
    // An assertion that ends the test, because calls.back() below is undefined on an empty vector.
    // Two calls at least also show that progress comes during the transfer and not just at its
    // end.
    ASSERT_GE(calls.size(), 2u);
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].second, body.size()) << "call " << i;
        // Strictly greater, so a repeated report of the same count fails too.
        if (i > 0) {
            EXPECT_GT(calls[i].first, calls[i - 1].first) << "call " << i;
        }
    }
    EXPECT_EQ(calls.back().first, body.size());

    // Now present: no second request.
    EXPECT_EQ(store.whisper_model("tiny"), file);
    // The count is still 1 after two calls of whisper_model, so the second answer came from the
    // folder.
    EXPECT_EQ(server.requests("/models/ggml-tiny.bin"), 1);
}

TEST_F(ModelStoreTest, ExistingFilesAreUsedWithoutAnyRequest) {
    fs::create_directories(folder());
    // These bytes are no valid model, so the store's accepting them shows that a file already
    // present is not inspected when nothing is published about its size.
    write_bytes(folder() / "ggml-small.bin", "already here");  // not even checked again
    // The non-ASCII name checks that whisper_model reads its argument as UTF-8. An existing path
    // is returned as it stands, not mapped to a ggml file name in the store's folder.
    const fs::path own = scratch / "会議 モデル.bin";
    write_bytes(own, "a user's own file");
    const ModelStore store(options());

    EXPECT_EQ(store.whisper_model("small"), folder() / "ggml-small.bin");
    EXPECT_EQ(store.whisper_model(utf8_string(own)), own);
    EXPECT_EQ(server.total_requests(), 0);
}

TEST_F(ModelStoreTest, FollowsRedirects) {
    const std::string body = pattern_bytes(100000);
    server.set("/models/ggml-base.bin", HttpReply::redirect("/storage/blob-42"));
    server.set("/storage/blob-42", HttpReply::ok(body));
    StoreOptions o = options();
    // The sum is looked up by the name that was asked for, and it is compared with the bytes the
    // redirect led to.
    o.whisper_sha1 = std::map<std::string, std::string>{{"base", sha1_hex(body)}};

    EXPECT_EQ(read_bytes(ModelStore(o).whisper_model("base")), body);
    EXPECT_EQ(server.requests("/models/ggml-base.bin"), 1);
    EXPECT_EQ(server.requests("/storage/blob-42"), 1);
}

// options() publishes no sums, so for these names the store has to judge a file by its own
// structure. One case is an f16 file and the other a quantized one, since both layouts must be
// followed to their end.
TEST_F(ModelStoreTest, UnknownNamesPassTheStructuralCheckWhenComplete) {
    OLVADIN_REQUIRE_FIXTURES();
    const std::pair<std::string, std::string> cases[] = {{"micro-f16.bin", "custom"},
                                                         {"micro-q8_0.bin", "custom-q8_0"}};
    for (const auto& [fixture, name] : cases) {
        const std::string bytes = read_bytes(olvadin::testing::fixture("whisper/" + fixture));
        server.set("/models/ggml-" + name + ".bin", HttpReply::ok(bytes));
        // The store is built from options() again for each case; the two cases use different
        // names, so the second cannot be answered by the first one's file.
        const fs::path file = ModelStore(options()).whisper_model(name);
        EXPECT_EQ(file, folder() / ("ggml-" + name + ".bin"));
        EXPECT_EQ(read_bytes(file), bytes) << fixture;
    }
}

// A download that arrives whole but fails its check: nothing under the final name, no .part.
TEST_F(ModelStoreTest, RejectsFilesThatFailTheirCheck) {
    OLVADIN_REQUIRE_FIXTURES();
    const std::string micro = read_bytes(olvadin::testing::fixture("whisper/micro-f16.bin"));
    const std::string vad =
        read_bytes(olvadin::testing::fixture("engine-facts/silero_vad_v6.2.1.jit"));
    const std::string body = pattern_bytes(200000);
    struct Case {
        const char* label;
        std::string name;
        std::string served;
        std::string expected_text;
    };
    // The first case has a published sum and fails on it. The others use a name without one and so
    // reach the structural check: two are cut inside the data, one is cut where the reader meets a
    // clean end and must miss a tensor by name, and one is a file of another format.
    const Case cases[] = {
        {"sha1 mismatch", "tiny", HttpReply::corrupted(body).body, "SHA-1"},
        {"truncated in the middle", "custom", micro.substr(0, micro.size() / 2), "残りは"},
        {"last byte missing", "custom", micro.substr(0, micro.size() - 1), "残りは"},
        // 572465 is where the first tensor record starts: a cut at a record boundary.
        {"no tensors", "custom", micro.substr(0, 572465),
         "encoder.positional_embedding」がありません"},
        {"not a ggml file", "custom", vad, "ggml 形式の Whisper モデルではありません"},
    };
    StoreOptions o = options();
    o.whisper_sha1 = std::map<std::string, std::string>{{"tiny", sha1_hex(body)}};
    const ModelStore store(o);
    // One store and one folder serve all cases, and four of them share the name "custom". A file
    // wrongly left by one case would be returned by the next without a download, and that case
    // would then fail with "no exception".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string file = "ggml-" + c.name + ".bin";
        server.set("/models/" + file, HttpReply::ok(c.served));
        // A try block instead of EXPECT_THROW, because the message has to be examined for the
        // file, the reason and the folder.
        try {
            store.whisper_model(c.name);
            ADD_FAILURE() << "no exception";
        } catch (const DownloadError& e) {
            EXPECT_THAT(e.what(), HasSubstr(file));
            EXPECT_THAT(e.what(), HasSubstr(c.expected_text));
            EXPECT_THAT(e.what(), HasSubstr(folder().string()));
        }
        EXPECT_FALSE(fs::exists(folder() / file));
        EXPECT_TRUE(part_files(folder()).empty());
    }
}

// Transfers that fail: the message names the file and where to put it by hand.
TEST_F(ModelStoreTest, NetworkFailuresLeaveNothingBehind) {
    const std::string body = pattern_bytes(300000);
    // Starting a server and stopping it gives a URL with a port on which nothing listens. The URL
    // is taken while the server is still running.
    LoopbackHttpServer closed;
    const std::string closed_url = closed.base_url();
    closed.stop();

    struct Case {
        const char* label;
        std::optional<HttpReply> reply;  // nullopt: the server's port is closed
        std::string expected_text;
    };
    // The cases cover an answer with an error status, the same behind a redirect, a body that ends
    // early, one that stops arriving and a connection that is not made at all. The expected text
    // differs by kind, so a failure reported as the wrong kind is noticed.
    const Case cases[] = {
        {"not found", HttpReply::not_found(),
         "HTTP 404 を返しました、URL: " + server.base_url() + "/models/ggml-medium.bin"},
        {"redirect to a missing file", HttpReply::redirect("/nowhere"), "HTTP 404"},
        {"connection dropped mid-body", HttpReply::dropped(body, 100000), "途中で切れ"},
        {"server stalls mid-body", HttpReply::stalled(body, 100), "タイムアウト"},
        {"port closed", std::nullopt, "接続できません"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        StoreOptions o = options();
        o.low_speed_time_s = 1;  // the stalled case gives up after about a second
        // Works together with the time above: a transfer slower than 1000 bytes per second for one
        // second is given up.
        o.low_speed_bytes_per_s = 1000;
        // With no reply given, the base URL is switched to the closed port. The reply set by the
        // previous case stays on the running server but is not reached.
        if (c.reply)
            server.set("/models/ggml-medium.bin", *c.reply);
        else
            o.whisper_base_url = closed_url;
        try {
            // Every case asks for the same model, so each depends on the previous one having left
            // no finished file behind.
            ModelStore(o).whisper_model("medium");
            ADD_FAILURE() << "no exception";
        } catch (const DownloadError& e) {
            EXPECT_THAT(e.what(), HasSubstr("ggml-medium.bin をダウンロードできません"));
            EXPECT_THAT(e.what(), HasSubstr(c.expected_text));
            EXPECT_THAT(e.what(), HasSubstr("手動で " + folder().string() + " に置いてください"));
        }
        EXPECT_FALSE(fs::exists(folder() / "ggml-medium.bin"));
        EXPECT_TRUE(part_files(folder()).empty());
    }
}

// A name becomes part of both a file path and a URL. Refused are separators of either kind,
// leading dots, blanks, and the characters ? and # that would end the path part of a URL.
TEST_F(ModelStoreTest, RefusesNamesThatCouldLeaveTheFolder) {
    const ModelStore store(options());
    for (const std::string name : {"../evil", "../x/ggml", "..", "...", "a/b", "a\\b", ".hidden",
                                   "", "tiny?x=1", "small#", "x y"}) {
        try {
            store.whisper_model(name);
            ADD_FAILURE() << "accepted " << name;
        } catch (const DownloadError& e) {
            EXPECT_THAT(e.what(), HasSubstr(name));
        }
        // whisper_file merely builds a path, yet it must refuse the same names, since its result
        // could otherwise point outside the folder.
        EXPECT_THROW(store.whisper_file(name), DownloadError) << name;
    }
    // Neither a request nor a folder: the name is refused before the store acts on it.
    EXPECT_EQ(server.total_requests(), 0);
    EXPECT_FALSE(fs::exists(folder()));
    // Looks one level above the scratch folder, where a name with ".." could have put a file.
    EXPECT_FALSE(fs::exists(scratch.path().parent_path() / "ggml-evil.bin"));
}

TEST_F(ModelStoreTest, NamesMapToTheirFiles) {
    const ModelStore store(options());
    // Ordinary names, including ones with a language or quantization suffix, are put between
    // "ggml-" and ".bin" unchanged. No file needs to exist for this.
    for (const std::string name :
         {"tiny", "small.en", "large-v3-turbo", "small-q8_0", "small.en-tdrz"})
        EXPECT_EQ(store.whisper_file(name), folder() / ("ggml-" + name + ".bin"));
    // Two short names are aliases: "large" stands for large-v3 and "turbo" for large-v3-turbo.
    // Without the mapping they would lead to files such as ggml-large.bin.
    EXPECT_EQ(store.whisper_file("large"), folder() / "ggml-large-v3.bin");
    EXPECT_EQ(store.whisper_file("turbo"), folder() / "ggml-large-v3-turbo.bin");
}

TEST_F(ModelStoreTest, AnExceptionFromTheProgressCallbackCancels) {
    server.set("/models/ggml-tiny.bin", HttpReply::ok(pattern_bytes(2 * 1024 * 1024)));
    const ModelStore store(options());
    // Throws on the first report, so the transfer ends early and the filler body does not have to
    // pass a check.
    const auto cancel = [](uint64_t, uint64_t) {
        throw std::runtime_error("cancelled by the user");
    };
    // DownloadError is caught first. If it derives from std::runtime_error, the second handler
    // would otherwise take a wrapped error for the callback's own exception.
    try {
        store.whisper_model("tiny", cancel);
        ADD_FAILURE() << "no exception";
    } catch (const DownloadError& e) {
        ADD_FAILURE() << "the callback's exception was replaced: " << e.what();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "cancelled by the user");
    }
    // Cancelling a single-file download drops its partial data, unlike a checkpoint download,
    // which keeps its .part file to resume from.
    EXPECT_FALSE(fs::exists(folder() / "ggml-tiny.bin"));
    EXPECT_TRUE(part_files(folder()).empty());
}

TEST_F(ModelStoreTest, RemovesPartFilesLeftByAnInterruptedProcess) {
    const std::string body = pattern_bytes(1000);
    server.set("/models/ggml-tiny.bin", HttpReply::ok(body));
    StoreOptions o = options();
    o.whisper_sha1 = std::map<std::string, std::string>{{"tiny", sha1_hex(body)}};
    fs::create_directories(folder());
    // The part between "ggml-tiny.bin." and ".part" differs from download to download, so cleaning
    // up has to match by the model's file name and by age, not by one exact name.
    const fs::path stale = folder() / "ggml-tiny.bin.0123456789abcdef.part";
    const fs::path live =
        folder() / "ggml-tiny.bin.fedcba9876543210.part";  // another download, running
    const fs::path other = folder() / "ggml-base.bin.0123456789abcdef.part";  // not this model's
    for (const auto& part : {stale, live, other}) write_bytes(part, "partial");
    const auto two_days_ago = fs::file_time_type::clock::now() - std::chrono::hours(48);
    // The times are changed after writing, because a write would set them to now again. The stale
    // file is then 48 hours old while the live one keeps its fresh time, and age is the sole
    // difference in how the two are treated.
    fs::last_write_time(stale, two_days_ago);
    fs::last_write_time(other, two_days_ago);

    ModelStore(o).whisper_model("tiny");
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(live));
    // As old as the stale file but belonging to another model, so a download of "tiny" leaves it
    // alone.
    EXPECT_TRUE(fs::exists(other));
}

// Two downloads of the same file at the same time: both hold each other up mid-transfer, so
// they really overlap; each must finish with the intact file.
TEST_F(ModelStoreTest, ConcurrentDownloadsOfOneFileDoNotCollide) {
    // Large enough that neither transfer is finished by the time its first progress report comes,
    // which is where the two threads wait for each other.
    const std::string body = pattern_bytes(4 * 1024 * 1024);
    server.set("/models/ggml-base.bin", HttpReply::ok(body));
    StoreOptions o = options();
    o.whisper_sha1 = std::map<std::string, std::string>{{"base", sha1_hex(body)}};
    const ModelStore store(o);

    std::mutex mutex;
    std::condition_variable both_started;
    int started = 0;
    size_t parts_while_both_run = 0;
    // Holds each thread at its first progress report until the other has reached its own. The
    // mutex guards started and the file count; waiting releases it, so the second thread can get
    // in.
    const auto meet = [&](uint64_t, uint64_t) {
        std::unique_lock lock(mutex);
        // One flag for each thread, false at first because the workers are new threads. Later
        // reports from the same thread return at once and do not count it twice.
        thread_local bool met = false;
        if (met) return;
        met = true;
        // The second thread to arrive counts the .part files while the first is still held in its
        // callback, so both downloads are certainly unfinished at that moment.
        if (++started == 2) parts_while_both_run = part_files(folder()).size();
        both_started.notify_all();
        // The time limit keeps the test from hanging if the other download fails before its first
        // report. In that case started stays at 1 and the check after the join fails.
        both_started.wait_for(lock, std::chrono::seconds(10), [&] { return started == 2; });
    };
    // Each thread writes its own slot, and the slots are read after the join, so no lock is
    // needed.
    std::string errors[2];
    std::thread workers[2];
    for (int i = 0; i < 2; ++i)
        workers[i] = std::thread([&, i] {
            // An exception that left the thread's function would end the whole program through
            // std::terminate, so it is turned into text for the main thread to check.
            try {
                store.whisper_model("base", meet);
            } catch (const std::exception& e) {
                errors[i] = e.what();
            }
        });
    for (auto& worker : workers) worker.join();

    EXPECT_EQ(started, 2);
    EXPECT_EQ(parts_while_both_run, 2u) << "each download needs its own .part file";
    EXPECT_EQ(errors[0], "");
    EXPECT_EQ(errors[1], "");
    EXPECT_EQ(read_bytes(folder() / "ggml-base.bin"), body);
    EXPECT_TRUE(part_files(folder()).empty());
    // Two requests are expected: single-file downloads do not wait for each other, and both end by
    // putting the same content under the final name.
    EXPECT_EQ(server.requests("/models/ggml-base.bin"), 2);
}

// A released checkpoint in the folder that is damaged: a truncated copy (it does not read) or
// one of the wrong size is set aside as .damaged and fetched once; the user is told why. Offline,
// the message says the file is damaged, where it went and where a good copy comes from.
TEST_F(ModelStoreTest, DamagedReleasedModelIsSetAsideAndFetchedAgain) {
    OLVADIN_REQUIRE_FIXTURES();
    const std::string micro = read_bytes(olvadin::testing::fixture("whisper/micro-f16.bin"));
    // Half of the file still begins like a model, so the damage appears when the load reads on.
    const std::string truncated = micro.substr(0, micro.size() / 2);
    server.set("/models/ggml-small.bin", HttpReply::ok(micro));
    std::vector<std::string> notices;
    StoreOptions o = options();
    o.whisper_sha1 = std::map<std::string, std::string>{{"small", sha1_hex(micro)}};
    // Stores the texts in a local vector by reference, so the vector must outlive every store
    // built from these options.
    o.notice = [&notices](const std::string& text) { notices.push_back(text); };
    const fs::path file = folder() / "ggml-small.bin";
    const fs::path aside = folder() / "ggml-small.bin.damaged";

    // Right size unknown: the load finds the damage, and one download mends it.
    fs::create_directories(folder());
    write_bytes(file, truncated);
    // Released before the file is written again below, as a model maps its file.
    ASSERT_NE(WhisperModel::load("small", "cpu", "float32", ModelStore(o)), nullptr);
    // The load itself triggered the replacement: a single request, after which the same call went
    // on and returned a model.
    EXPECT_EQ(server.requests("/models/ggml-small.bin"), 1);
    EXPECT_EQ(read_bytes(file), micro);
    EXPECT_EQ(read_bytes(aside), truncated);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_THAT(notices[0], HasSubstr("壊れています"));
    EXPECT_THAT(notices[0], HasSubstr(aside.string()));

    // Known size: a wrong one is caught before loading, a right one costs no request.
    o.whisper_bytes = std::map<std::string, uint64_t>{{"small", micro.size()}};
    // Five bytes too many, hence the size of micro plus 5 in the notice checked below. The content
    // up to there is good, so it is the size alone that marks it as damaged.
    write_bytes(file, micro + "extra");
    // The store is built anew from the options in every call, so the size entered above is in
    // effect here. No load is involved this time; whisper_model compares the size itself.
    EXPECT_EQ(ModelStore(o).whisper_model("small"), file);
    EXPECT_EQ(read_bytes(file), micro);
    EXPECT_EQ(server.requests("/models/ggml-small.bin"), 2);
    EXPECT_EQ(ModelStore(o).whisper_model("small"), file);
    EXPECT_EQ(server.requests("/models/ggml-small.bin"), 2);
    EXPECT_THAT(notices.back(), HasSubstr(std::to_string(micro.size() + 5) + " バイト"));

    // Offline: the clear message, and the damaged copy kept aside.
    write_bytes(file, truncated);
    // Stopped after the damaged file is in place, so the load finds the damage but cannot fetch a
    // replacement.
    server.stop();
    try {
        WhisperModel::load("small", "cpu", "float32", ModelStore(o));
        ADD_FAILURE() << "no exception";
    } catch (const DownloadError& e) {
        EXPECT_THAT(e.what(), HasSubstr("壊れています"));
        EXPECT_THAT(e.what(), HasSubstr(aside.string()));
        EXPECT_THAT(e.what(), HasSubstr("/models/ggml-small.bin"));
        EXPECT_THAT(e.what(), HasSubstr(folder().string()));
    }
    // The damaged file is moved away before the download is tried. After a failed download nothing
    // is left under the final name, and a later start will not pick the bad copy up again.
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(read_bytes(aside), truncated);

    // A model given by path is the caller's own: its damage is reported, never replaced.
    write_bytes(scratch / "mine.bin", truncated);
    // ModelFileError and not DownloadError: for a path, no download is attempted even though the
    // options would allow one for a name.
    EXPECT_THROW(WhisperModel::load((scratch / "mine.bin").string(), "cpu", "float32", ModelStore(o)),
                 ModelFileError);
    EXPECT_TRUE(fs::exists(scratch / "mine.bin"));
}


// The publisher's checkpoints: a folder of files in the transformers layout, fetched one by one
// through resumable .part files. "tiny" stands for a made-up checkpoint of three files here.
class CheckpointStoreTest : public ModelStoreTest {
protected:
    // Forty hexadecimal digits, the same form that the test of the published table demands of a
    // real revision.
    static constexpr const char* kRevision = "0123456789abcdef0123456789abcdef01234567";

    // The second seed value keeps the two filler files different, so mixing them up would be
    // noticed. vocab.json holds no JSON here; the store compares sizes and sums and does not parse
    // the files.
    CheckpointStoreTest()
        : files{{"config.json", R"({"d_model": 8, "encoder_layers": 1})"},
                {"vocab.json", pattern_bytes(70000, 7)},
                {"model.safetensors", pattern_bytes(1500000, 9)}} {}

    // Builds the checkpoint table from the same contents that serve_all() serves, so sizes and
    // sums agree with the server until a test changes a reply on purpose.
    StoreOptions hub_options() const {
        StoreOptions o = options();
        HubCheckpoint checkpoint{"openai/whisper-tiny", kRevision, {}};
        for (const auto& [name, body] : files)
            checkpoint.files.push_back({name, body.size(), sha256_hex(body)});
        o.hub_checkpoints = std::map<std::string, HubCheckpoint>{{"tiny", checkpoint}};
        return o;
    }
    // The address the store must build from hub_base_url, the repository, the revision and the
    // file name. It starts with "/hub" because hub_options() ends its base URL that way; both must
    // be changed together.
    static std::string path_of(const std::string& file) {
        return std::string("/hub/openai/whisper-tiny/resolve/") + kRevision + "/" + file;
    }
    std::string url_of(const std::string& file) const { return server.base_url() + path_of(file); }
    // Also puts back the good replies after a case has replaced one, so a case calls this first
    // and sets its own reply afterwards.
    void serve_all() {
        for (const auto& [name, body] : files) server.set(path_of(name), HttpReply::ok(body));
    }
    // The repository name with its slash turned into a dash, which keeps the checkpoint in one
    // folder directly under the store's.
    fs::path tiny() const { return folder() / "openai-whisper-tiny"; }
    // Returns a reference into files, valid as long as the fixture. An unknown name throws, so a
    // typing error in a test does not pass as empty content.
    const std::string& body(const std::string& name) const {
        for (const auto& file : files)
            if (file.first == name) return file.second;
        throw std::logic_error(name);
    }
    // The whole that progress is measured against: 35 + 70000 + 1500000 = 1570035 bytes.
    uint64_t total() const {
        uint64_t sum = 0;
        for (const auto& file : files) sum += file.second.size();
        return sum;
    }
    // Checks the contents and that no .part file is left. Other files are not looked at, so copies
    // set aside as .damaged do not disturb it.
    void expect_complete() const {
        for (const auto& [name, content] : files) EXPECT_EQ(read_bytes(tiny() / name), content) << name;
        EXPECT_TRUE(part_files(tiny()).empty());
    }

    // The store fetches in this order. Tests rely on it: when the weights fail, the two small
    // files are already in place, and the progress before the weights is the sum of those two.
    std::vector<std::pair<std::string, std::string>> files;  // name, content; the weights last
};

// Progress as the window and the command line receive it.
struct ProgressLog {
    DownloadProgress callback() {
        // The callback holds a pointer to this log, so the log must outlive the download and must
        // not be moved meanwhile. There is no lock, so concurrent downloads need a log each.
        return [this](uint64_t received, uint64_t total) { calls.emplace_back(received, total); };
    }
    // Forward only, of one constant whole, reaching it on the last call and never before.
    void expect_forward_to(uint64_t total) const {
        // Ends this function before calls.back() is reached on an empty list; the calling test
        // goes on.
        ASSERT_FALSE(calls.empty());
        for (size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].second, total) << "call " << i;
            if (i > 0) {
                EXPECT_GT(calls[i].first, calls[i - 1].first) << "call " << i;
            }
            // All calls but the last must stay below the total, so a bar cannot show completion
            // while data is still missing.
            if (i + 1 < calls.size()) {
                EXPECT_LT(calls[i].first, total) << "call " << i;
            }
        }
        EXPECT_EQ(calls.back().first, total);
    }
    std::vector<std::pair<uint64_t, uint64_t>> calls;
};

TEST_F(CheckpointStoreTest, DownloadsEveryFileIntoItsFolderWithOneProgress) {
    serve_all();
    const ModelStore store(hub_options());
    EXPECT_TRUE(store.is_released_name("tiny"));
    EXPECT_EQ(store.checkpoint_folder("tiny"), tiny());

    ProgressLog progress;
    // For a checkpoint the result is the folder, not a file in it.
    EXPECT_EQ(store.whisper_model("tiny", progress.callback()), tiny());
    expect_complete();
    progress.expect_forward_to(total());
    // Three files could account for three calls if each reported once when done. A fourth call has
    // to come from the middle of a file.
    EXPECT_GE(progress.calls.size(), 4u) << "the weights report on their way, not only at their end";
    // One entry for each request, and an empty one means that no range was asked for. This checks
    // both that there was a single request and that it was for the whole file.
    for (const auto& [name, content] : files) EXPECT_EQ(server.ranges(path_of(name)), std::vector<std::string>{""});
    // The lock file stays in the folder after the download; it is part of the expected content and
    // not a leftover.
    EXPECT_EQ(sorted_file_names(tiny()),
              (std::vector<std::string>{".download.lock", "config.json", "model.safetensors", "vocab.json"}));

    // In place: nothing asked again, nothing told.
    ProgressLog again;
    EXPECT_EQ(store.whisper_model("tiny", again.callback()), tiny());
    EXPECT_EQ(server.total_requests(), 3);
    EXPECT_TRUE(again.calls.empty());
}

// A model of the earlier version is used as it is; a user's own folder too.
TEST_F(CheckpointStoreTest, AGgmlFileOrAGivenFolderIsUsedAndNothingFetched) {
    serve_all();
    fs::create_directories(folder());
    // The hub table does contain "tiny" in this test, so this shows that a ggml file of that name
    // takes precedence over fetching the checkpoint.
    write_bytes(folder() / "ggml-tiny.bin", "an earlier version's model");
    const fs::path own = scratch / "私のモデル";
    fs::create_directories(own);
    const ModelStore store(hub_options());

    EXPECT_EQ(store.whisper_model("tiny"), folder() / "ggml-tiny.bin");
    // The folder is empty, yet it is returned as given: the store does not check what a folder
    // named by the caller contains.
    EXPECT_EQ(store.whisper_model(utf8_string(own)), own);
    EXPECT_EQ(server.total_requests(), 0);
    EXPECT_FALSE(fs::exists(tiny()));

    // A path that does not exist is reported as not found, with the path in the message, instead
    // of being treated as a model name to download.
    const std::string missing = utf8_string(scratch / "どこにもない");
    EXPECT_THROW_WITH_MESSAGE(store.whisper_model(missing), DownloadError,
                              missing + " が見つかりません");
}

// A transfer cut short keeps what arrived; the next start asks only for the rest.
TEST_F(CheckpointStoreTest, ACutTransferIsResumedWhereItStopped) {
    serve_all();
    const std::string& weights = body("model.safetensors");
    server.set(path_of("model.safetensors"), HttpReply::dropped(weights, 600000));
    EXPECT_THROW_WITH_MESSAGE(ModelStore(hub_options()).whisper_model("tiny"), DownloadError,
                              "model.safetensors をダウンロードできません");
    // For checkpoints the .part name is fixed, with no part that varies, which is how a later run
    // finds it. It holds exactly the first 600000 bytes, so its length tells where to go on.
    EXPECT_EQ(read_bytes(tiny() / "model.safetensors.part"), weights.substr(0, 600000));
    EXPECT_FALSE(fs::exists(tiny() / "model.safetensors"));

    // Cancelled through the progress callback: the callback's exception, the part kept.
    server.set(path_of("model.safetensors"), HttpReply::paced(weights, 100000, std::chrono::milliseconds(5)));
    const uint64_t before_weights = total() - weights.size();
    // The count covers the whole checkpoint, so 70035 bytes for the two small files come before
    // the weights. The exception is thrown once the count passes 870035, that is, when more than
    // 800000 bytes of the weights have arrived.
    const auto cancel = [before_weights](uint64_t received, uint64_t) {
        if (received > before_weights + 800000) throw std::runtime_error("cancelled");
    };
    EXPECT_THROW_WITH_MESSAGE(ModelStore(hub_options()).whisper_model("tiny", cancel), std::runtime_error,
                              "cancelled");
    // How far past 800000 the transfer got depends on the size of the pieces, so the real length
    // is read here and used for the range expected below.
    const uint64_t kept = fs::file_size(tiny() / "model.safetensors.part");
    EXPECT_GT(kept, 800000u);
    EXPECT_LT(kept, weights.size());

    server.set(path_of("model.safetensors"), HttpReply::ok(weights));
    ProgressLog progress;
    EXPECT_EQ(ModelStore(hub_options()).whisper_model("tiny", progress.callback()), tiny());
    expect_complete();
    // The three runs in order: the first asked for everything, the second went on at 600000, and
    // the third where the cancelled one had stopped.
    EXPECT_EQ(server.ranges(path_of("model.safetensors")),
              (std::vector<std::string>{"", "bytes=600000-", "bytes=" + std::to_string(kept) + "-"}));
    // Across all three runs config.json was fetched once, because a finished file keeps its place
    // when a later one fails.
    EXPECT_EQ(server.requests(path_of("config.json")), 1);
    progress.expect_forward_to(total());
    // With 900000 bytes kept, for example, the first report would be 970035: the two small files
    // plus the kept part.
    EXPECT_EQ(progress.calls.front().first, total() - weights.size() + kept)
        << "the bar starts where the earlier run stopped";
}

// A part that cannot be continued ends as a whole file all the same.
TEST_F(CheckpointStoreTest, APartThatCannotBeResumedIsFetchedAgainFromItsStart) {
    const std::string& weights = body("model.safetensors");
    const std::string prefix = weights.substr(0, 600000);
    struct Case {
        const char* label;
        std::string part;
        HttpReply reply;
        std::vector<std::string> ranges;  // asked for the weights, in order
    };
    // In the first case the answer starts at byte 0, so appending it to the part would spoil the
    // file. A part longer than the file or already complete leaves nothing to ask for by range, so
    // the file is requested whole. In the last case the remaining 900000 bytes arrive properly,
    // but the sum over the joined file fails and a second, whole request follows.
    const Case cases[] = {
        {"the server ignores the range", prefix, HttpReply::ignoring_ranges(weights), {"bytes=600000-"}},
        {"the part is longer than the file", weights + "more", HttpReply::ok(weights), {""}},
        {"the part is whole but wrong", HttpReply::corrupted(weights).body, HttpReply::ok(weights), {""}},
        {"the kept bytes are wrong", HttpReply::corrupted(prefix).body, HttpReply::ok(weights),
         {"bytes=600000-", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Removes the finished files of the previous case; otherwise the store would find
        // everything in place and ask for nothing.
        fs::remove_all(tiny());
        serve_all();
        server.set(path_of("model.safetensors"), c.reply);
        // The server's list of ranges grows over all cases, so its length before the call is
        // remembered and that many entries are cut off afterwards.
        const std::vector<std::string> before = server.ranges(path_of("model.safetensors"));
        fs::create_directories(tiny());
        write_bytes(tiny() / "model.safetensors.part", c.part);

        ProgressLog progress;
        EXPECT_EQ(ModelStore(hub_options()).whisper_model("tiny", progress.callback()), tiny());
        expect_complete();
        std::vector<std::string> asked = server.ranges(path_of("model.safetensors"));
        asked.erase(asked.begin(), asked.begin() + static_cast<std::ptrdiff_t>(before.size()));
        EXPECT_EQ(asked, c.ranges);
        // Starting over must not move the bar back.
        ASSERT_FALSE(progress.calls.empty());
        // When the kept bytes turn out to be wrong, the download begins again at a lower position.
        // Reports have to wait until they pass the highest count already given.
        for (size_t i = 1; i < progress.calls.size(); ++i)
            EXPECT_GT(progress.calls[i].first, progress.calls[i - 1].first) << "call " << i;
        EXPECT_EQ(progress.calls.back().first, total());
    }
}

// Whole answers that are not the published file: refused, and nothing of them kept.
TEST_F(CheckpointStoreTest, AFileThatFailsItsCheckIsRefused) {
    const std::string& weights = body("model.safetensors");
    struct Case {
        const char* label;
        std::string served;
        std::string expected_text;
    };
    // These replies are complete as far as HTTP is concerned, so the transfer succeeds and the
    // store's own comparison has to catch them. The shorter one has 1499990 bytes instead of
    // 1500000, the longer one 1500010.
    const Case cases[] = {
        {"wrong bytes", HttpReply::corrupted(weights).body,
         "SHA-256 が期待値と一致しません: 期待 " + sha256_hex(weights) + "、実際 " +
             sha256_hex(HttpReply::corrupted(weights).body)},
        {"shorter", weights.substr(0, weights.size() - 10),
         "大きさが " + std::to_string(weights.size() - 10) + " バイトで、正しい " +
             std::to_string(weights.size()) + " バイトと違います"},
        {"longer", weights + "0123456789", "大きすぎます"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(tiny());
        serve_all();
        server.set(path_of("model.safetensors"), HttpReply::ok(c.served));
        try {
            ModelStore(hub_options()).whisper_model("tiny");
            ADD_FAILURE() << "no exception";
        } catch (const DownloadError& e) {
            EXPECT_THAT(e.what(), HasSubstr("model.safetensors"));
            EXPECT_THAT(e.what(), HasSubstr(c.expected_text));
            EXPECT_THAT(e.what(), HasSubstr(url_of("model.safetensors")));
            EXPECT_THAT(e.what(), HasSubstr(utf8_string(tiny())));
        }
        EXPECT_FALSE(fs::exists(tiny() / "model.safetensors"));
        // The weights come last, so config.json was already checked and in place when they failed,
        // and the failure must not remove it.
        EXPECT_EQ(read_bytes(tiny() / "config.json"), body("config.json")) << "the good ones stay";
    }
}

// Offline or refused: one message with every file still missing, where each comes from, and the
// folder to put them in by hand.
TEST_F(CheckpointStoreTest, OfflineOrRefusedNamesEveryMissingFileAndTheFolder) {
    LoopbackHttpServer closed;
    const std::string closed_url = closed.base_url();
    closed.stop();

    StoreOptions offline = hub_options();
    // Replaces just the base URL; the checkpoint table stays, so the store still knows the names
    // and sizes to list in its message.
    offline.hub_base_url = closed_url + "/hub";
    try {
        ModelStore(offline).whisper_model("tiny");
        ADD_FAILURE() << "no exception";
    } catch (const DownloadError& e) {
        EXPECT_THAT(e.what(), HasSubstr("接続できません"));
        EXPECT_THAT(e.what(), HasSubstr("ネットワークに接続するか、次のファイルを手動で " +
                                        utf8_string(tiny()) + " に置いてください:"));
        // With nothing fetched, all three files must be listed, each with its size and its full
        // address on the closed port.
        for (const auto& [name, content] : files)
            EXPECT_THAT(e.what(), HasSubstr("\n  " + name + " (" + std::to_string(content.size()) +
                                            " バイト): " + closed_url + path_of(name)));
    }

    serve_all();
    // Takes the ready-made 404 reply and changes its status, to show that the message gives the
    // status actually received.
    HttpReply refused = HttpReply::not_found();
    refused.status = 403;
    server.set(path_of("model.safetensors"), refused);
    try {
        ModelStore(hub_options()).whisper_model("tiny");
        ADD_FAILURE() << "no exception";
    } catch (const DownloadError& e) {
        EXPECT_THAT(e.what(), HasSubstr("HTTP 403"));
        EXPECT_THAT(e.what(), HasSubstr("\n  model.safetensors (1500000 バイト): " + url_of("model.safetensors")));
        // The small files were fetched before the refusal. The pattern includes the line break and
        // indent of a list entry, so a mention of the name elsewhere in the message would not
        // count.
        EXPECT_THAT(e.what(), Not(HasSubstr("\n  config.json"))) << "only what is still missing";
    }
}

// A damaged copy is set aside and only it is fetched again: found by its size at the start, or
// by its sum when the engine cannot read the checkpoint. When every sum is right, fetching
// cannot help.
TEST_F(CheckpointStoreTest, ADamagedFileIsSetAsideAndFetchedAgain) {
    serve_all();
    std::vector<std::string> notices;
    StoreOptions o = hub_options();
    o.notice = [&notices](const std::string& text) { notices.push_back(text); };
    const ModelStore store(o);
    ASSERT_EQ(store.whisper_model("tiny"), tiny());

    // One added blank makes 36 bytes instead of 35, which the next call notices by size without
    // needing a load to fail first.
    write_bytes(tiny() / "config.json", body("config.json") + " ");
    EXPECT_EQ(store.whisper_model("tiny"), tiny());
    expect_complete();
    EXPECT_EQ(read_bytes(tiny() / "config.json.damaged"), body("config.json") + " ");
    // The changed file was asked for a second time while the weights stayed at one request, so the
    // replacement works by file and not by checkpoint.
    EXPECT_EQ(server.requests(path_of("config.json")), 2);
    EXPECT_EQ(server.requests(path_of("model.safetensors")), 1);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_THAT(notices[0], HasSubstr(utf8_string(tiny() / "config.json")));

    const std::string damaged = HttpReply::corrupted(body("model.safetensors")).body;
    write_bytes(tiny() / "model.safetensors", damaged);
    // This is the call for when reading the checkpoint has failed. The store computes the sums to
    // find out which file is at fault, and the reason passed in is repeated in the notice.
    EXPECT_EQ(store.replace_damaged_whisper_model("tiny", "テンソルが読めません"), tiny());
    expect_complete();
    EXPECT_EQ(read_bytes(tiny() / "model.safetensors.damaged"), damaged);
    EXPECT_EQ(server.requests(path_of("model.safetensors")), 2);
    EXPECT_EQ(server.requests(path_of("config.json")), 2);
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_THAT(notices[1], HasSubstr("テンソルが読めません"));
    EXPECT_THAT(notices[1], HasSubstr("model.safetensors (SHA-256 が一致しません)"));

    // All files match their sums now, so a new download would bring the same bytes. It throws
    // ModelFileError instead of fetching, which also prevents an endless cycle of failed load and
    // download.
    EXPECT_THROW_WITH_MESSAGE(store.replace_damaged_whisper_model("tiny", "読めません"), ModelFileError,
                              "配布元のものと一致するため、取り直しても直りません");
    // Three requests for the first download, one for config.json and one for the weights; the
    // refusal just above added none.
    EXPECT_EQ(server.total_requests(), 5);

    // Offline: what is damaged, where it went, where a good copy comes from.
    write_bytes(tiny() / "vocab.json", "x");
    server.stop();
    try {
        // The file is set aside before the download fails, so one message has to cover both the
        // damage and the missing replacement.
        store.replace_damaged_whisper_model("tiny", "読めません");
        ADD_FAILURE() << "no exception";
    } catch (const DownloadError& e) {
        EXPECT_THAT(e.what(), HasSubstr(utf8_string(tiny() / "vocab.json") + " (大きさが 1 バイトで"));
        EXPECT_THAT(e.what(), HasSubstr(".damaged を付けた名前に移しました"));
        EXPECT_THAT(e.what(), HasSubstr("vocab.json (70000 バイト): " + url_of("vocab.json")));
    }
}

// A damaged model of the earlier version gives way to the publisher's checkpoint, which the
// name resolves to once the file is out of the way.
TEST_F(CheckpointStoreTest, ADamagedGgmlFileGivesWayToThePublishersCheckpoint) {
    serve_all();
    fs::create_directories(folder());
    write_bytes(folder() / "ggml-tiny.bin", "cut short");
    std::vector<std::string> notices;
    StoreOptions o = hub_options();
    o.notice = [&notices](const std::string& text) { notices.push_back(text); };
    const ModelStore store(o);

    // Moving the ggml file away changes what "tiny" resolves to: with no such file left, the name
    // leads to the checkpoint, which is fetched in the same call. The result is therefore a folder
    // although the damaged model was a single file.
    EXPECT_EQ(store.replace_damaged_whisper_model("tiny", "途中で切れています"), tiny());
    expect_complete();
    EXPECT_EQ(read_bytes(folder() / "ggml-tiny.bin.damaged"), "cut short");
    EXPECT_FALSE(fs::exists(folder() / "ggml-tiny.bin"));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_THAT(notices[0], HasSubstr("ggml-tiny.bin.damaged"));
    // Later calls follow the same route and find the checkpoint in place.
    EXPECT_EQ(store.whisper_model("tiny"), tiny());
}

// Two downloads of one checkpoint at once (two windows, a window and the command line): one
// fetches, the other waits for it, showing its progress, and finds everything in place.
TEST_F(CheckpointStoreTest, ConcurrentDownloadsOfOneCheckpointFetchEachFileOnce) {
    serve_all();
    // Slowed down so that the second download starts while the first is still busy. Started later,
    // it would find everything in place and report no progress, and the check of its log would
    // fail.
    server.set(path_of("model.safetensors"),
               HttpReply::paced(body("model.safetensors"), 100000, std::chrono::milliseconds(20)));
    const ModelStore store(hub_options());
    // One log for each thread, because a log has no lock of its own.
    ProgressLog progress[2];
    std::string errors[2];
    std::thread workers[2];
    for (int i = 0; i < 2; ++i)
        workers[i] = std::thread([&, i] {
            try {
                EXPECT_EQ(store.whisper_model("tiny", progress[i].callback()), tiny());
            } catch (const std::exception& e) {
                errors[i] = e.what();
            }
        });
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(errors[0], "");
    EXPECT_EQ(errors[1], "");
    expect_complete();
    // One request for each file in total, in contrast to single ggml files, where two simultaneous
    // downloads both fetch.
    for (const auto& [name, content] : files) EXPECT_EQ(server.requests(path_of(name)), 1) << name;
    // The waiting download must report too, under the same rules: forward, with a constant total,
    // and reaching it on its last call.
    for (const auto& log : progress) log.expect_forward_to(total());
}

// The publisher's table: the sizes it serves to us, each with the files the engine reads.
TEST(PublishedCheckpoints, CoverTheServedSizesWithEveryFileTheEngineReads) {
    const auto& table = published_hub_checkpoints();
    std::vector<std::string> names;
    for (const auto& [name, checkpoint] : table) names.push_back(name);
    // The comparison covers order as well as content, so the expected names are listed in sorted
    // order, as the table is walked.
    EXPECT_EQ(names, (std::vector<std::string>{"base", "base.en", "large-v3-turbo", "medium", "medium.en",
                                               "small", "small.en", "tiny", "tiny.en"}));
    // Full SHA-256 sums and full commit ids in lower case. A branch name or a shortened id as
    // revision would not match.
    const std::regex sha256("^[0-9a-f]{64}$"), commit("^[0-9a-f]{40}$");
    for (const auto& [name, checkpoint] : table) {
        SCOPED_TRACE(name);
        EXPECT_EQ(checkpoint.repo, "openai/whisper-" + name);
        EXPECT_TRUE(std::regex_match(checkpoint.revision, commit)) << checkpoint.revision;
        std::vector<std::string> file_names;
        for (const HubFile& file : checkpoint.files) {
            file_names.push_back(file.name);
            EXPECT_TRUE(std::regex_match(file.sha256, sha256)) << file.name;
            // A lower bound that catches an entry whose size was left at zero or mistyped as
            // something far too small.
            EXPECT_GT(file.bytes, 1000u) << file.name;
        }
        // Order is checked as well: the weights stand last, so the small files are in place before
        // the long transfer begins.
        EXPECT_EQ(file_names, (std::vector<std::string>{"config.json", "generation_config.json", "vocab.json",
                                                        "added_tokens.json", "model.safetensors"}));
    }
    ScratchDir scratch;
    // Only the folder is set. The checkpoint table is left unset on purpose, so the store falls
    // back to the published one.
    StoreOptions o;
    o.folder = scratch.path();
    const ModelStore store(o);
    // The alias is resolved before the table is searched: "turbo" becomes large-v3-turbo, which
    // has an entry. "large" becomes large-v3, which has none and so gives nullopt.
    EXPECT_EQ(store.checkpoint_folder("turbo"), scratch.path() / "openai-whisper-large-v3-turbo");
    EXPECT_EQ(store.checkpoint_folder("large"), std::nullopt) << "large-v3 is not served to us";
    EXPECT_EQ(store.checkpoint_folder("large-v3-q5_0"), std::nullopt);
}

}  // namespace
}  // namespace olvadin::speech
