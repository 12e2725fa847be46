#pragma once
// What the enrollment faces share: the objects behind the Python enrollment classes and the
// conversions between them (values.cpp, operator.cpp, zere_enrollment.cpp).

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "boundary/registry.hpp"
#include "sdk/enrollment/device_file.hpp"
#include "sdk/enrollment/device_registry.hpp"
#include "sdk/enrollment/messages.hpp"

namespace qel::sdk::enrollment {
class OperatorEnrollment;
}
namespace qel::zere::rpc::serve {
class ServeHandle;
}

namespace qel::py {

struct InviteTokenObject {
    sdk::enrollment::InviteToken token;
};
struct JoinRequestObject {
    sdk::enrollment::JoinRequest request;
};
struct JoinOutcomeObject {
    sdk::enrollment::JoinOutcome outcome;
};
struct DeviceRecordObject {
    sdk::enrollment::DeviceRecord record;
};
struct OperatorEnrollmentObject {
    std::shared_ptr<sdk::enrollment::OperatorEnrollment> op;
};
struct DeviceEnrollmentObject {
    sdk::enrollment::DeviceEnrollment enrollment;
};

pyb::object invite_object(sdk::enrollment::InviteToken token);
// An OperatorEnrollment or DeviceEnrollment argument, else the binding layer's TypeError.
OperatorEnrollmentObject& operator_arg(pyb::handle h);
const DeviceEnrollmentObject& device_enrollment_arg(pyb::handle h);
// A new EnrollmentServeHandle owning the registrations.
pyb::object serve_handle_object(std::vector<zere::rpc::serve::ServeHandle> registrations);

// values.cpp: InviteToken, JoinRequest, JoinOutcome, DeviceRecord; operator.cpp: OperatorEnrollment,
// EnrollmentServeHandle, DeviceEnrollment.
void register_enrollment_values(Registrar& r);
void register_enrollment_operator(Registrar& r);

}  // namespace qel::py
