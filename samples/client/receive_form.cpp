// The receive form: its texts, and Cancel as FILE_ABORT to the sender.
#include "samples/client/receive_form.h"

#include "corvlib/inprogram.h"
#include "corvlib/library.h"

namespace corvane::samples::client {
namespace {

constexpr const char* kCaption = "Client Receiving File";
constexpr const char* kReceivingLabel = "Receiving:";

}  // namespace

TReceiveForm::TReceiveForm(std::function<int32_t()> port, QWidget* parent)
    : ProgressForm("ReceiveForm", kCaption, kReceivingLabel, parent), port_(std::move(port)) {}

void TReceiveForm::CancelButtonClick() {
  // The sender stops and ends the file; the form closes at that end.
  corvlib::inprogram::COM_SENDFRAME_IDCWAIT(port_(), corvlib::kFileAbort, corvlib::ShortString(),
                                            window_handle());
}

}  // namespace corvane::samples::client
