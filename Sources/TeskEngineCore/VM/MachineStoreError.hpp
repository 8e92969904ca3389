#pragma once

// Failures of the machine store that the caller is told as they are:
//   linkedBundle      the entry at a machine's name is a link; it is never
//                     followed, so it is no machine for any command (Delete
//                     removes the link itself)
//   deletedWhileMade  a Delete took the name of a machine being made (by an
//                     install or a clone) before it was whole

#include <string>

#include "TeskEngineCore/Foundation/TeskEngineError.hpp"

namespace tesk {

class MachineStoreError : public TeskEngineError {
public:
    enum class Kind { linkedBundle, deletedWhileMade };

    static MachineStoreError linkedBundle(std::string vmName, std::string bundle) {
        return MachineStoreError(Kind::linkedBundle, std::move(vmName), std::move(bundle));
    }
    static MachineStoreError deletedWhileMade(std::string vmName) {
        return MachineStoreError(Kind::deletedWhileMade, std::move(vmName), {});
    }

    Kind kind() const { return kind_; }
    const std::string& vmName() const { return vmName_; }
    std::string errorMessage() const override {
        switch (kind_) {
            case Kind::linkedBundle:
                return "VM " + vmName_ + " is not a valid VM: its directory " + bundle_ + " is a symbolic link";
            case Kind::deletedWhileMade: return "VM " + vmName_ + " was deleted while it was being made";
        }
        return {};
    }

private:
    MachineStoreError(Kind kind, std::string vmName, std::string bundle)
        : kind_(kind), vmName_(std::move(vmName)), bundle_(std::move(bundle)) {}

    Kind kind_;
    std::string vmName_;
    std::string bundle_;
};

}  // namespace tesk
