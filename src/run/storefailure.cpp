/*
 * Turns any exception into a StoreFailure: a StoreError gives the failure it carries, and any
 * other error gives Other with its what() text.
 */
#include "run/storefailure.h"

#include <utility>

namespace lembrix::run {

StoreError::StoreError(StoreFailure failure)
    : Error(failure.detail), failure_(std::move(failure)) {}

StoreFailure storeFailure(const std::exception& error) {
    if (const auto* store = dynamic_cast<const StoreError*>(&error)) {
        return store->failure();
    }
    StoreFailure failure;
    failure.detail = error.what();
    return failure;
}

}  // namespace lembrix::run
