// Windows places no files: the programs publish nothing there, and the
// operator's tool is POSIX only. Every call fails with a reason.
#include <cerrno>

#include "platform/file_placement.h"

namespace platform {

namespace {

// Shared by the three placing functions below, so each reports the same failure and reason.
PlacementResult unavailable() { return {Placement::failed, "placing files is not available on this system"}; }

}  // namespace

PlacementDirectory::PlacementDirectory(PlacementDirectory&& other) noexcept : path_(std::move(other.path_)) {}

PlacementDirectory& PlacementDirectory::operator=(PlacementDirectory&& other) noexcept {
    path_ = std::move(other.path_);
    return *this;
}

PlacementDirectory::~PlacementDirectory() = default;

// The path is never looked at. A caller must go by error, which is set on each call, since the
// returned directory is merely default-constructed.
PlacementDirectory PlacementDirectory::open(const std::filesystem::path&, int& error) {
    error = ENOSYS;
    return {};
}

PlacementDirectory PlacementDirectory::openBelow(std::string_view, bool, unsigned, int& error) const {
    error = ENOSYS;
    return {};
}

// Returns void, so it cannot report a failure; with nothing placed there is nothing to flush.
void PlacementDirectory::sync() const {}

PlacementResult placeFile(const PlacementDirectory&, std::string_view, std::string_view, const PlacementRule&) {
    return unavailable();
}

// Neither the names nor the identity are checked, so wrong arguments get the same answer as right
// ones.
PlacementResult placeHardLink(const PlacementDirectory&, std::string_view, const EntryIdentity&,
                              const PlacementDirectory&, std::string_view, bool) {
    return unavailable();
}

PlacementResult placeSymbolicLink(const PlacementDirectory&, std::string_view, const std::filesystem::path&) {
    return unavailable();
}

}  // namespace platform
