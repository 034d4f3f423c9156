/*
 * Checks how a profile's required model files are listed, looked up on disk and turned into paths,
 * and how bundled models are copied into the user's models folder. The pure listing and path tests
 * touch no files, while the probe and installation tests build small trees in a temporary folder
 * and compare names, contents and error texts. Installation tests share a fixture whose source and
 * target lie under one root. Tests that take away permissions or lower a process limit must run in
 * a fixed order: change, call, restore, then assert.
 */
#include "embedding/model_assets.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <string>
#include <vector>

#include "../support/thread_permissions.h"
#include "model_test_support.h"

namespace quistal::model_assets {
namespace {

using embedding_testing::local_profile;
using embedding_testing::read_text;
using embedding_testing::TempDir;
using embedding_testing::write_text;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

using Files = std::vector<std::string>;

// The order matters, since results are compared element by element: the manifest first, then the
// image files, then the text files.
const Files kTextAndImageFiles{"model_manifest.json", "image_encoder.onnx", "preprocessor_config.json",
                               "text_encoder.onnx", "tokenizer.json"};

// One row: the provider type and modalities given to the profile, and the exact file list, order
// included, that must come back.
struct RequiredCase {
    std::string provider_type;
    Files modalities;
    Files required;
};

// The result depends on which modalities are present, not on their order or repetition: {"image",
// "image", "text", "text"} gives the same five files as {"text", "image"}. A cloud profile needs
// no file, not even the manifest, while an unknown provider type is treated like "local_onnx". The
// torch spike type asks for its two manifests although three modalities are given.
TEST(RequiredModelFiles, FollowTheProviderTypeAndAFixedOrderOfModalities) {
    const RequiredCase cases[] = {
        {"cloud_api", {"text", "image"}, {}},
        {"local_onnx", {"text", "image"}, kTextAndImageFiles},
        {"local_onnx", {"image", "text"}, kTextAndImageFiles},
        {"local_onnx", {"image", "image", "text", "text"}, kTextAndImageFiles},
        {"local_onnx", {"image"}, {"model_manifest.json", "image_encoder.onnx", "preprocessor_config.json"}},
        {"local_onnx", {"text"}, {"model_manifest.json", "text_encoder.onnx", "tokenizer.json"}},
        {"local_onnx", {"image_text"}, {"model_manifest.json", "composed_encoder.onnx"}},
        {"local_onnx", {"image_text", "text", "image"}, {"model_manifest.json", "image_encoder.onnx",
                                                         "preprocessor_config.json", "text_encoder.onnx",
                                                         "tokenizer.json", "composed_encoder.onnx"}},
        // Modality names are compared exactly; unknown ones add nothing.
        {"local_onnx", {"Image", "audio"}, {"model_manifest.json"}},
        {"local_onnx_or_local_torch_spike", {"text", "image", "image_text"},
         {"model_manifest.json", "runner_manifest.json"}},
        {"something_else", {"text"}, {"model_manifest.json", "text_encoder.onnx", "tokenizer.json"}},
    };
    for (const RequiredCase& c : cases) {
        const auto profile = local_profile("p", c.modalities, std::nullopt, c.provider_type);
        EXPECT_EQ(required_model_files(profile), c.required) << c.provider_type << " " << ::testing::PrintToString(c.modalities);
    }
}

// Two encoders are real files, so three of the five required names stay missing. They come back in
// the order of the required list, not in the order in which the folder lists them.
TEST(ProbeModelAssets, ReportsTheModelFolderAndTheMissingFilesInOrder) {
    TempDir models;
    const auto profile = local_profile("siglip2_base", {"text", "image"});
    write_text(models / "siglip2_base" / "image_encoder.onnx", "x");
    write_text(models / "siglip2_base" / "text_encoder.onnx", "x");
    // Sub-folders play no part, and a folder named like a required file does not count.
    write_text(models / "siglip2_base" / "nested" / "model_manifest.json", "{}");
    // A plain existence check would accept this folder as the tokenizer; the probe must ask for a
    // regular file, so the name still appears among the missing ones.
    fs::create_directories(models / "siglip2_base" / "tokenizer.json");

    const ModelAssetProbe probe = probe_model_assets(models.path(), profile);
    EXPECT_EQ(probe.model_assets_dir, (models / "siglip2_base").string());
    EXPECT_EQ(probe.required_files, kTextAndImageFiles);
    EXPECT_THAT(probe.missing_files, ElementsAre("model_manifest.json", "preprocessor_config.json", "tokenizer.json"));
}

// The manifest is a link to a real file and counts as present. The encoder is a link to a path
// that does not exist and counts as missing, because the check looks at the target and not at the
// link.
TEST(ProbeModelAssets, FollowsSymbolicLinksToRegularFilesButNotBrokenOnes) {
    TempDir models;
    const auto profile = local_profile("p", {"text"});
    write_text(models / "elsewhere" / "manifest", "{}");
    fs::create_directories(models / "p");
    fs::create_symlink(models / "elsewhere" / "manifest", models / "p" / "model_manifest.json");
    fs::create_symlink(models / "gone", models / "p" / "text_encoder.onnx");
    write_text(models / "p" / "tokenizer.json", "{}");

    EXPECT_THAT(probe_model_assets(models.path(), profile).missing_files, ElementsAre("text_encoder.onnx"));
}

// The folder is not created here, so the path is worked out from the profile id alone and is
// filled in even when no file is required.
TEST(ProbeModelAssets, CloudProfileNeedsNothingButStillNamesItsFolder) {
    TempDir models;
    const auto profile = local_profile("remote", {"text", "image"}, std::nullopt, "cloud_api");
    const ModelAssetProbe probe = probe_model_assets(models.path(), profile);
    EXPECT_EQ(probe.model_assets_dir, (models / "remote").string());
    EXPECT_THAT(probe.required_files, IsEmpty());
    EXPECT_THAT(probe.missing_files, IsEmpty());
}

// The two bytes of the first letter become one underscore, so replacement goes by character and
// not by byte; the dot and the slash of "a.b/c" are replaced too, which keeps the id to a single
// folder name. The literal is split because "be" would otherwise be read as more hex digits of the
// escape.
TEST(ProbeModelAssets, NamesTheFolderBySanitizedProfileId) {
    TempDir models;
    const ModelAssetProbe probe = probe_model_assets(models.path(), local_profile("\xC3\xBC" "ber", {"text"}));
    EXPECT_EQ(probe.model_assets_dir, (models / "_ber").string());
    EXPECT_EQ(probe_model_assets(models.path(), local_profile("a.b/c", {"text"})).model_assets_dir,
              (models / "a_b_c").string());
}

// The manifest does exist, but its folder cannot be searched. All three text files are then
// reported missing, where a readable folder would give two, and the probe answers normally instead
// of throwing.
TEST(ProbeModelAssets, AnUnreadableFolderCountsItsFilesAsMissing) {
    TempDir models;
    const auto profile = local_profile("p", {"text"});
    write_text(models / "p" / "model_manifest.json", "{}");
    fs::permissions(models / "p", fs::perms::none);
    ModelAssetProbe probe;
    // On a thread for which the permission bits count, as for any user but root.
    const bool ran = test_support::run_where_permissions_apply(
        [&] { probe = probe_model_assets(models.path(), profile); });
    // Restored before the skip and the assertion, either of which may leave the test: the cleanup
    // of the temporary folder could not otherwise list this sub-folder.
    fs::permissions(models / "p", fs::perms::owner_all);
    if (!ran) GTEST_SKIP() << "this process cannot make a folder unreadable to its own thread";
    EXPECT_EQ(probe.missing_files.size(), 3U);
}

// Nothing is created under this folder, so the paths are joined from names without looking at the
// disk. A file that is not in the required list leaves its optional path empty.
TEST(ResolveModelAssets, GivesAPathOnlyForTheRequiredFiles) {
    const fs::path dir = "/data/models/p";
    const ResolvedModelAssets text_only =
        resolve_model_assets(dir, {"model_manifest.json", "text_encoder.onnx", "tokenizer.json"});
    EXPECT_EQ(text_only.model_dir, "/data/models/p");
    EXPECT_EQ(text_only.model_manifest_path, "/data/models/p/model_manifest.json");
    EXPECT_EQ(text_only.text_encoder_path, "/data/models/p/text_encoder.onnx");
    EXPECT_EQ(text_only.tokenizer_path, "/data/models/p/tokenizer.json");
    EXPECT_FALSE(text_only.image_encoder_path);
    EXPECT_FALSE(text_only.preprocessor_config_path);
    EXPECT_FALSE(text_only.composed_encoder_path);

    // The manifest path is always there, even for a profile that requires nothing.
    const ResolvedModelAssets none = resolve_model_assets(dir, {});
    EXPECT_EQ(none.model_manifest_path, "/data/models/p/model_manifest.json");
    EXPECT_FALSE(none.image_encoder_path);
}

// A byte that cannot occur in UTF-8 becomes U+FFFD, written as the three bytes EF BF BD, while a
// valid two-byte character passes unchanged.
TEST(StringPath, ReplacesInvalidUtf8) {
    EXPECT_EQ(string_path(fs::path("/m/\xFF" "x")), "/m/\xEF\xBF\xBD" "x");
    EXPECT_EQ(string_path(fs::path("/m/\xC3\xBC")), "/m/\xC3\xBC");
}

// ---- Installation ----

class InstallBundledModels : public ::testing::Test {
protected:
    // Must stay the first member: the two paths below are built from it, and members are
    // initialised in the order of their declaration. The "data" folder is not created here, so an
    // installation has to make the missing parents of its target.
    TempDir root;
    fs::path resources = root / "resources";
    fs::path models = root / "data" / "models";
};

// Having nothing to install counts as success, and the target folder is then not even created.
TEST_F(InstallBundledModels, WithoutAModelsFolderInstallsNothing) {
    fs::create_directories(resources);
    ASSERT_TRUE(install_bundled_model_assets(resources, models).has_value());
    EXPECT_FALSE(fs::exists(models));

    // A file named "models" is not a folder of models either.
    write_text(resources / "models", "not a folder");
    ASSERT_TRUE(install_bundled_model_assets(resources, models).has_value());
    EXPECT_FALSE(fs::exists(models));
}

// The source holds a nested file, a hidden file, a top-level file and an empty folder, and each of
// them must arrive.
TEST_F(InstallBundledModels, CopiesTheTreeIncludingHiddenFilesAndLeavesNoTemporaryFiles) {
    write_text(resources / "models" / "siglip2_base" / "model_manifest.json", "{\"a\":1}");
    write_text(resources / "models" / "siglip2_base" / ".hidden", "h");
    write_text(resources / "models" / "top.txt", "top");
    fs::create_directories(resources / "models" / "empty");
    // Mode 0640 differs from the 0644 that a new file gets under the common umask 022, so the
    // later check shows that the bits were copied from the source.
    fs::permissions(resources / "models" / "top.txt", fs::perms::owner_read | fs::perms::owner_write |
                                                          fs::perms::group_read);

    ASSERT_TRUE(install_bundled_model_assets(resources, models).has_value());
    EXPECT_EQ(read_text(models / "siglip2_base" / "model_manifest.json"), "{\"a\":1}");
    EXPECT_EQ(read_text(models / "siglip2_base" / ".hidden"), "h");
    EXPECT_EQ(read_text(models / "top.txt"), "top");
    EXPECT_TRUE(fs::is_directory(models / "empty"));
    EXPECT_EQ(fs::status(models / "top.txt").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    // Collecting every relative name and comparing the whole set also catches extra entries: a
    // temporary file left beside a model would show up as one more name.
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(models)) {
        names.insert(fs::relative(entry.path(), models).string());
    }
    EXPECT_EQ(names, (std::set<std::string>{"empty", "siglip2_base", "siglip2_base/.hidden",
                                            "siglip2_base/model_manifest.json", "top.txt"}));
}

// The decision is made file by file: a file the user already has is kept, and its missing
// neighbour in the same folder is still filled in.
TEST_F(InstallBundledModels, NeverOverwritesAFileAndCopiesTheOthers) {
    write_text(resources / "models" / "siglip2_base" / "tokenizer.json", "bundled tokenizer");
    write_text(resources / "models" / "siglip2_base" / "model_manifest.json", "bundled manifest");
    write_text(models / "siglip2_base" / "tokenizer.json", "mine");

    ASSERT_TRUE(install_bundled_model_assets(resources, models).has_value());
    EXPECT_EQ(read_text(models / "siglip2_base" / "tokenizer.json"), "mine");
    EXPECT_EQ(read_text(models / "siglip2_base" / "model_manifest.json"), "bundled manifest");
}

// The source is changed between the two runs, so a second copy would be visible as different
// content. An existing file stays even when the bundled one is newer.
TEST_F(InstallBundledModels, InstallingTwiceCopiesNothingTheSecondTime) {
    write_text(resources / "models" / "p" / "model_manifest.json", "first");
    ASSERT_TRUE(install_bundled_model_assets(resources, models).has_value());
    write_text(resources / "models" / "p" / "model_manifest.json", "changed in the resources");
    ASSERT_TRUE(install_bundled_model_assets(resources, models).has_value());
    EXPECT_EQ(read_text(models / "p" / "model_manifest.json"), "first");
}

// Neither the linked file nor the contents of the linked folder may be copied, so nothing from
// outside the resources is brought in. The target folder itself is still created, and stays empty.
TEST_F(InstallBundledModels, SkipsSymbolicLinksAndTheirTargets) {
    write_text(root / "outside" / "secret.onnx", "outside");
    fs::create_directories(resources / "models");
    fs::create_symlink(root / "outside" / "secret.onnx", resources / "models" / "linked.onnx");
    fs::create_directory_symlink(root / "outside", resources / "models" / "linked_folder");

    ASSERT_TRUE(install_bundled_model_assets(resources, models).has_value());
    EXPECT_TRUE(fs::is_directory(models));
    EXPECT_TRUE(fs::is_empty(models));
}

// A folder where a file should go counts as an existing entry and is skipped without an error. The
// opposite case, a file where a folder should go, fails the installation.
TEST_F(InstallBundledModels, LeavesAFolderInTheWayOfAFileAlone) {
    write_text(resources / "models" / "x", "file");
    fs::create_directories(models / "x");
    ASSERT_TRUE(install_bundled_model_assets(resources, models).has_value());
    EXPECT_TRUE(fs::is_directory(models / "x"));
}

// An existence check that follows links answers false for this link, and a plain copy would then
// write to its target. The link itself must count as an entry in the way, which is why the test
// asks is_symlink and also looks at the target's folder.
TEST_F(InstallBundledModels, WritesNothingThroughADanglingLinkInTheWay) {
    write_text(resources / "models" / "tokenizer.json", "bundled");
    fs::create_directories(models);
    fs::create_symlink(root / "outside" / "tokenizer.json", models / "tokenizer.json");

    ASSERT_TRUE(install_bundled_model_assets(resources, models).has_value());
    EXPECT_TRUE(fs::is_symlink(models / "tokenizer.json"));
    EXPECT_FALSE(fs::exists(root / "outside"));
}

// The folder "x" cannot be made over the user's file, so the call fails with EEXIST, 17 on Linux,
// and the file keeps its content. Whether a_first.json was copied before the failure is left
// unchecked.
TEST_F(InstallBundledModels, AFileInTheWayOfAFolderFailsWithTheSystemError) {
    write_text(resources / "models" / "x" / "inner.json", "{}");
    write_text(resources / "models" / "a_first.json", "{}");
    write_text(models / "x", "a file");

    const auto installed = install_bundled_model_assets(resources, models);
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(), "File exists (os error 17)");
    EXPECT_EQ(read_text(models / "x"), "a file");
}

// The target folder "p" is made before the file fails to open, so it exists afterwards and must be
// empty, without even a temporary file. The mode does not hinder cleanup, since removing a file
// needs rights on its folder.
TEST_F(InstallBundledModels, AnUnreadableSourceFileFailsAndLeavesNoPartialFile) {
    write_text(resources / "models" / "p" / "image_encoder.onnx", "weights");
    fs::permissions(resources / "models" / "p" / "image_encoder.onnx", fs::perms::none);

    std::expected<void, std::string> installed;
    // On a thread for which the permission bits count, as for any user but root.
    const bool ran = test_support::run_where_permissions_apply(
        [&] { installed = install_bundled_model_assets(resources, models); });
    // Comes before the assertions because a default std::expected<void, ...> holds success: if the
    // call had not run, the result would look like an installation that worked.
    if (!ran) GTEST_SKIP() << "this process cannot make a file unreadable to its own thread";
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(), "Permission denied (os error 13)");
    EXPECT_TRUE(fs::is_empty(models / "p"));
}

// A copy that stops half-way (here: the file-size limit makes a write fail after 64 KiB) must
// not leave a truncated file under the real name, since no later installation would replace it.
TEST_F(InstallBundledModels, ACopyThatFailsHalfWayLeavesNoTruncatedModelBehind) {
    // Four times the limit set below, so the write is cut off well before the end of the file.
    const std::string weights(256 * 1024, 'w');
    write_text(resources / "models" / "p" / "image_encoder.onnx", weights);

    struct rlimit original {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &original), 0);
    struct rlimit limited = original;
    // Just the soft limit is lowered. The hard one stays as it was, so an ordinary process may
    // raise the soft limit again afterwards.
    limited.rlim_cur = 64 * 1024;
    // By default this signal ends the process when a write passes the limit. Ignoring it makes the
    // write fail with EFBIG instead, so it must be set before the limit is lowered and put back
    // after the limit is restored.
    const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const auto interrupted = install_bundled_model_assets(resources, models);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &original), 0);
    std::signal(SIGXFSZ, previous_handler);

    ASSERT_FALSE(interrupted.has_value());
    EXPECT_EQ(interrupted.error(), "File too large (os error 27)");
    EXPECT_TRUE(fs::is_empty(models / "p"));

    // With the limit gone, the same call must copy the full 256 KiB. This works because the failed
    // run left nothing under the real name that would count as the user's own file.
    ASSERT_TRUE(install_bundled_model_assets(resources, models).has_value());
    EXPECT_EQ(read_text(models / "p" / "image_encoder.onnx"), weights);
}

}  // namespace
}  // namespace quistal::model_assets
