// The refresh that runs at the start of every pass: with nothing changed it lists
// the OSD directories (one fsid read and one stat each) and /dev; a change adds the
// full rebuild.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "OsdInfoMap.h"
#include "fakes/TempDir.h"

namespace {

class BenchInventory : public OsdInfoMap {
public:
    using OsdInfoMap::OsdInfoMap;
    using OsdInfoMap::UpdateOsdInfoList;
};

// A base path with n BlueStore directories whose links lead into the tree.
void MakeTree(const TempDir& dir, int n)
{
    dir.MakeDir("dev");
    for (int i = 0; i < n; ++i) {
        char fsid[40];
        std::snprintf(fsid, sizeof(fsid), "%08x-0000-4000-8000-%012x", i, i);
        const std::string osd = "osd/ceph-" + std::to_string(i);
        dir.WriteFile(osd + "/type", "bluestore\n");
        dir.WriteFile(osd + "/fsid", std::string(fsid) + "\n");
        dir.WriteFile("dev/block" + std::to_string(i), "");
        dir.WriteFile("dev/db" + std::to_string(i), "");
        dir.Symlink(osd + "/block", dir.At("dev/block" + std::to_string(i)));
        dir.Symlink(osd + "/block.db", dir.At("dev/db" + std::to_string(i)));
    }
}

void BM_RefreshUnchanged(benchmark::State& state)
{
    TempDir dir;
    MakeTree(dir, static_cast<int>(state.range(0)));
    BenchInventory inventory(dir.At("osd/"));
    (void)inventory.RefreshOsdInfoMap();
    for (auto _ : state) {
        benchmark::DoNotOptimize(inventory.RefreshOsdInfoMap());
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_RefreshUnchanged)->Arg(1)->Arg(12)->Arg(36)->Arg(100)->Complexity();

void BM_Rebuild(benchmark::State& state)
{
    TempDir dir;
    MakeTree(dir, static_cast<int>(state.range(0)));
    BenchInventory inventory(dir.At("osd/"));
    for (auto _ : state) {
        benchmark::DoNotOptimize(inventory.UpdateOsdInfoList());
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_Rebuild)->Arg(1)->Arg(12)->Arg(36)->Complexity();

}  // namespace
