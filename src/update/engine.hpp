// The update engine that every shell runs: image checks, one read of the flash, the plan, the
// backup, applying the plan (or the plain writer) with a stop request and progress, the report,
// and the verify and backup jobs. A shell adds only its dialogue, its progress display and its
// output; decisions are made on the values here, never on console text.
#pragma once

#include "base/error.hpp"
#include "firmware/planner.hpp"
#include "update/lease.hpp"
#include "update/state.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace vtx {

enum class ImageRegion : uint8_t { Normal, Large }; // 0xF000 or 0x1F000 bytes from address 0
enum class Oversize : uint8_t { Refuse, Truncate }; // an image larger than the region
enum class Writer : uint8_t {
    Planned, // writes only the sectors that differ, verifies and repairs them
    Plain,   // erases and writes every sector in order; cannot stop between sectors
};
enum class BackupMode : uint8_t { None, Default, ToPath };

[[nodiscard]] uint32_t RegionSize(ImageRegion region);

// A firmware image as loaded: at most the region's bytes of a regular file.
struct Image {
    std::string path;
    std::vector<uint8_t> bytes;
    uint64_t fileSize = 0;
    std::string crc32; // eight hexadecimal digits, of bytes
};

// Reads and checks an image: a regular file, not empty, not larger than the region unless
// truncation is asked for. Never reads more than the region and one byte.
[[nodiscard]] std::expected<Image, Error> LoadImage(const std::string& path, ImageRegion region,
                                                    Oversize oversize);

struct UpdateRequest {
    std::string device;
    std::string image;
    ImageRegion region = ImageRegion::Normal;
    Oversize oversize = Oversize::Refuse;
    ConfigTable config = ConfigTable::KeepBridges;
    Verification verify = Verification::On;
    Writer writer = Writer::Planned;
    BackupMode backup = BackupMode::Default;
    std::string backupPath; // with BackupMode::ToPath
};

// What an update is about to do, known before anything is changed.
struct UpdatePlan {
    std::string device;
    Image image;
    std::string currentVersion;                    // twelve hexadecimal digits
    std::vector<uint32_t> sectors;                 // sectors to erase and write, ascending
    uint32_t regionSectors = 0;                    // sectors of the target region
    std::optional<UpdateRecord> earlierUnfinished; // an earlier update that left the flash mixed

    [[nodiscard]] bool NothingToDo() const { return sectors.empty(); }
};

enum class UpdateEnd : uint8_t {
    Success,
    Unchanged,       // the flash already held the target
    FailedUnchanged, // failed before anything was erased or written
    FailedChanged,   // the flash was changed and is not the target
    Interrupted,     // stopped on request after a whole, verified sector
};

struct UpdateReport {
    UpdateEnd end = UpdateEnd::Success;
    std::string message;                  // what failed, when something did
    std::vector<uint32_t> completed;      // sectors written (and verified), in order
    std::optional<uint32_t> brokenSector; // sector left erased or partly written
    std::vector<uint32_t> untouched;      // sectors to change that still hold the old contents
    UpdateCounts counts;
    std::string newVersion; // read after a success; empty when it could not be read
    std::string backup;     // path of the backup taken, empty without one
    bool recorded = false;  // the update is in the history

    // "State of the flash: 0x0-0x2FFF hold the new image; ..." after a change that did not finish.
    [[nodiscard]] std::string FlashState() const;
    // What to do next after such a change: finish or restore, with the commands.
    [[nodiscard]] std::string RestoreAdvice(const UpdateRequest& request) const;
};

// "0x0-0x2FFF, 0x5000" for a list of sector addresses.
[[nodiscard]] std::string SectorRanges(const std::vector<uint32_t>& sectors);

class UpdateJob {
  public:
    // Takes the device's exclusive lease, makes sure a bridge answers (Identify, the version
    // registers with data), loads the image and reads the flash once; nothing is changed. onRead
    // sees the progress of the read.
    [[nodiscard]] static std::expected<std::unique_ptr<UpdateJob>, Error>
    Prepare(const UpdateRequest& request, const ProgressCallback& onRead = {});

    // Only Prepare can make the key, so every job went through it.
    class Key {
        friend class UpdateJob;
        Key() = default;
    };
    UpdateJob(Key key, UpdateRequest request, DeviceLease lease, ContextPtr context);
    ~UpdateJob();
    UpdateJob(const UpdateJob&) = delete;
    UpdateJob& operator=(const UpdateJob&) = delete;

    [[nodiscard]] const UpdatePlan& Plan() const { return plan_; }
    [[nodiscard]] const UpdateRequest& Request() const { return request_; }

    // Saves the flash as read into a new file (the default name is made unique); gives its path,
    // empty with BackupMode::None.
    [[nodiscard]] std::expected<std::string, Error> Backup();

    // Changes the flash. The planned writer honours stop after a whole, verified sector; the plain
    // writer cannot stop between sectors and ignores it. progress rises to exactly 100 on success.
    // The update is recorded in the history from its first erase to its end.
    [[nodiscard]] UpdateReport Apply(std::stop_token stop, const ProgressCallback& progress);

  private:
    [[nodiscard]] UpdateReport ApplyPlanned(std::stop_token stop, const ProgressCallback& progress);
    [[nodiscard]] UpdateReport ApplyPlain(const ProgressCallback& progress);
    // After a write without read-back: the configuration table is read back all the same, so a
    // lost write there never ends as a success.
    void CheckConfigTable(UpdateReport& report);

    UpdateRequest request_;
    DeviceLease lease_;
    ContextPtr context_;
    UpdatePlan plan_;
    std::vector<uint8_t> current_;
    std::vector<uint8_t> target_;
    std::string backup_;
};

struct VerifyReport {
    std::vector<uint32_t> differing; // sectors whose contents differ from the image
    [[nodiscard]] bool Matches() const { return differing.empty(); }
};

// Compares the flash with an image under a shared lease; the configuration table is compared
// only with ConfigTable::TakeFiles.
[[nodiscard]] std::expected<VerifyReport, Error>
VerifyFlash(const std::string& device, const std::string& image, ImageRegion region,
            Oversize oversize, ConfigTable config, const ProgressCallback& progress = {});

// Saves the flash region into a new file under a shared lease: the file appears only when whole.
// Gives the number of bytes saved.
[[nodiscard]] std::expected<uint32_t, Error>
BackupFlash(const std::string& device, const std::string& path, ImageRegion region);

} // namespace vtx
