// The verdict of the operator view for every case the daemon's next pass can reach.
#include <gtest/gtest.h>

#include "StatusVerdict.h"

namespace {

// Sets what the verdict cases vary; every other fact keeps its default, among them unreadDirs,
// which only Unaccounted turns on.
DeviceFacts Facts(OsdUse use, const char* disk, KernelCache kernel, DiskCache wce, bool inventoryFailed = false)
{
    DeviceFacts facts;
    facts.device = "bcache0";
    facts.disk = disk;
    facts.kernel = kernel;
    facts.wce = wce;
    facts.osd.use = use;
    facts.inventoryFailed = inventoryFailed;
    return facts;
}

// A device that no readable OSD directory accounts for, with one that could not be read.
DeviceFacts Unaccounted(OsdUse use)
{
    // Kernel write back and disk cache on, so that a separate DB would be due for switching off.
    // The cases built on this then differ by the OSD use alone.
    DeviceFacts facts = Facts(use, "sdb", KernelCache::WriteBack, DiskCache::On);
    facts.osd.unreadDirs = true;
    return facts;
}

TEST(DecideVerdict, EveryCase)
{
    using K = KernelCache;
    using W = DiskCache;
    struct Case {
        const char* what;
        DeviceFacts facts;
        const char* verdict;
        // 0 for protected and left on, 1 for will switch off and for every unknown.
        int exitStatus;
    };
    // For a separate DB the disk's answer weighs first: off is protected whatever the kernel
    // reports. A silent disk is protected only if the kernel reports write through. With the disk
    // on, write through is a contradiction and gives unknown, while write back or unreadable means
    // it will be switched off.
    const Case kCases[] = {
        {"separate DB, disk off, kernel write through", Facts(OsdUse::SeparateDb, "sdb", K::WriteThrough, W::Off),
         "protected", 0},
        // The daemon's next pass rescans; the disk itself is already safe.
        {"separate DB, disk off, kernel still write back", Facts(OsdUse::SeparateDb, "sdb", K::WriteBack, W::Off),
         "protected", 0},
        {"separate DB, disk off, kernel unreadable", Facts(OsdUse::SeparateDb, "sdb1", K::Unreadable, W::Off),
         "protected", 0},
        {"separate DB, disk on, kernel write back", Facts(OsdUse::SeparateDb, "sdb", K::WriteBack, W::On),
         "will switch off", 1},
        // Indeterminate counts as write back for the daemon.
        {"separate DB, disk on, kernel unreadable", Facts(OsdUse::SeparateDb, "sdb", K::Unreadable, W::On),
         "will switch off", 1},
        {"separate DB, disk on, kernel write through", Facts(OsdUse::SeparateDb, "sdb", K::WriteThrough, W::On),
         "unknown: disk cache on, kernel reports write through", 1},
        {"separate DB, disk silent, kernel write through",
         Facts(OsdUse::SeparateDb, "sdb", K::WriteThrough, W::NoAnswer), "protected", 0},
        {"separate DB, disk silent, kernel write back", Facts(OsdUse::SeparateDb, "sdb", K::WriteBack, W::NoAnswer),
         "unknown: disk does not report its write cache", 1},
        {"separate DB, disk silent, kernel unreadable", Facts(OsdUse::SeparateDb, "sdb", K::Unreadable, W::NoAnswer),
         "unknown: disk does not report its write cache", 1},
        {"separate DB, no backing disk", Facts(OsdUse::SeparateDb, "", K::NoDisk, W::NoDisk),
         "unknown: no backing disk", 1},
        {"DB on the same device", Facts(OsdUse::SameDevice, "sdb", K::WriteBack, W::On),
         "left on: DB on the same device", 0},
        {"not BlueStore", Facts(OsdUse::NotBlueStore, "sdb", K::WriteBack, W::On), "left on: not BlueStore", 0},
        {"no OSD", Facts(OsdUse::None, "sdb", K::WriteBack, W::On), "left on: no OSD", 0},
        // Nothing to protect on it, so a device without backing disk is no alarm.
        {"no OSD, no backing disk", Facts(OsdUse::None, "", K::NoDisk, W::NoDisk), "left on: no OSD", 0},
        {"OSD directories not fully read", Facts(OsdUse::None, "sdb", K::WriteBack, W::On, true),
         "unknown: OSD directories not fully read", 1},
        {"no readable OSD, a directory not readable", Unaccounted(OsdUse::None), "unknown: OSD directory not readable",
         1},
        {"tied to a readable OSD, a directory not readable", Unaccounted(OsdUse::SeparateDb), "will switch off", 1},
        {"not BlueStore, a directory not readable", Unaccounted(OsdUse::NotBlueStore), "left on: not BlueStore", 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        // The exit code takes the facts and the verdict as a pair, so each case runs through both
        // functions, with a single device.
        DeviceStatus status{c.facts, DecideVerdict(c.facts)};
        // The text joins the kind and its reason, as in "unknown: no backing disk", so comparing
        // it checks both parts of the verdict.
        EXPECT_EQ(VerdictText(status.verdict), c.verdict);
        EXPECT_EQ(StatusExitCode({status}), c.exitStatus);
    }
}

TEST(StatusExitCode, OneDeviceLeftToDoIsEnough)
{
    // The verdicts here are written by hand, not taken from DecideVerdict, so that this test
    // depends on the exit code alone.
    const DeviceStatus done{Facts(OsdUse::SeparateDb, "sdb", KernelCache::WriteThrough, DiskCache::Off),
                            Verdict{VerdictKind::Protected, ""}};
    const DeviceStatus left{Facts(OsdUse::None, "sdc", KernelCache::WriteBack, DiskCache::On),
                            Verdict{VerdictKind::LeftOn, "no OSD"}};
    const DeviceStatus todo{Facts(OsdUse::SeparateDb, "sdd", KernelCache::WriteBack, DiskCache::On),
                            Verdict{VerdictKind::WillSwitchOff, ""}};
    // No bcache device at all leaves nothing to do, which counts as success.
    EXPECT_EQ(StatusExitCode({}), 0);
    EXPECT_EQ(StatusExitCode({done, left}), 0);
    // The open device stands in the middle: neither the first nor the last device may settle the
    // result for the rest.
    EXPECT_EQ(StatusExitCode({done, todo, left}), 1);
}

}  // namespace
