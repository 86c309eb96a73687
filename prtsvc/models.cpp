// The printer models the driver knows: the model codes of prtlink/state/model.h with the
// model numbers that name them.
#include <cstddef>
#include <iterator>

#include "prtlink/state/model.h"
#include "prtsvc.h"

namespace {

// Ascending by code.
constexpr prtsvc_model_info kModels[] = {
    {prtlink::kModel7315, "7315"}, {prtlink::kModel7325Op, "7325-OP"},
    {prtlink::kModel7325, "7325"}, {prtlink::kModel7325_3, "7325-3"},
    {prtlink::kModel40, nullptr},  // no font file, so no model number: it goes by its code
    {prtlink::kModel7395, "7395"},
};
constexpr size_t kCount = std::size(kModels);

}  // namespace

extern "C" {

size_t prtsvc_model_count(void) {
    return kCount;
}

const prtsvc_model_info* prtsvc_model_at(size_t i) {
    return i < kCount ? &kModels[i] : nullptr;
}

const char* prtsvc_model_name(unsigned code) {
    for (const prtsvc_model_info& m : kModels) {
        if (m.code == code) return m.name;
    }
    return nullptr;
}

}  // extern "C"
