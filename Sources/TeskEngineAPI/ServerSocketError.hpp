#pragma once

// Why a gRPC server of ours could not take its Unix socket: the engine
// server's and the runner's alike.

#include <string>
#include <utility>

#include "TeskEngineCore/Foundation/TeskEngineError.hpp"

namespace tesk {

class ServerSocketError : public TeskEngineError {
public:
    enum class Kind { notASocket, removeFailed, bindFailed };
    ServerSocketError(Kind kind, std::string path, std::string detail = {})
        : kind_(kind), path_(std::move(path)), detail_(std::move(detail)) {}
    Kind kind() const { return kind_; }
    std::string errorMessage() const override;

private:
    Kind kind_;
    std::string path_;
    std::string detail_;
};

}  // namespace tesk
