/*
 * Turns the layers of a reach into the steps the operator view names. Each layer is judged on its
 * own: partition first, then device-mapper kind, then kernel name. LVM mapping names are decoded
 * on the way.
 */
#include "StatusStack.h"

namespace {

// The kernel names every device-mapper device "dm-<minor>".
bool IsDmName(const std::string& name) { return name.compare(0, 3, "dm-") == 0; }

StackStep StepOf(const BlockLayer& layer)
{
    if (layer.partition) {
        return StackStep{"", layer.name};
    }
    if (layer.dmKind == "CRYPT") {
        return StackStep{"dm-crypt", ""};
    }
    if (layer.dmKind == "LVM") {
        const std::string volume = LvmVolumeName(layer.dmName);
        // A mapping name that does not decode is shown as it stands.
        return StackStep{"LV", volume.empty() ? layer.dmName : volume};
    }
    if (layer.dmKind == "mpath") {
        return StackStep{"multipath", layer.dmName};
    }
    if (IsDmName(layer.name)) {
        // Another target, or one whose records could not be read.
        return StackStep{"dm", layer.dmName.empty() ? layer.name : layer.dmName};
    }
    return StackStep{"", layer.name};
}

}  // namespace

std::vector<StackStep> StackStepsOf(const BcacheReach& reach)
{
    std::vector<StackStep> steps;
    for (auto it = reach.layers.rbegin(); it != reach.layers.rend(); ++it) {
        steps.push_back(StepOf(*it));
    }
    return steps;
}

std::string LvmVolumeName(const std::string& dmName)
{
    std::string volume;
    bool split = false;
    // Dashes pair from the left: "a---b" gives "a-/b", the pair a literal dash, the lone one the
    // separator. "a-b-c" has two lone dashes, so the split is ambiguous and the result empty.
    for (size_t i = 0; i < dmName.size(); ++i) {
        if (dmName[i] != '-') {
            volume += dmName[i];
        } else if (i + 1 < dmName.size() && dmName[i + 1] == '-') {
            volume += '-';
            ++i;
        } else if (split) {
            return "";
        } else {
            volume += '/';
            split = true;
        }
    }
    // Both names are non-empty.
    if (!split || volume.front() == '/' || volume.back() == '/') {
        return "";
    }
    return volume;
}
