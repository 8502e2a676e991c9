// A telnet link's binding to its side's table.
#include "linedrv/telnet/telnet_link.h"

#include "linedrv/telnet/caller_record.h"
#include "platform/threads.h"

namespace corvane::linedrv {

TelnetLink::TelnetLink() = default;
TelnetLink::~TelnetLink() = default;

void TelnetLink::bind(int number, TelnetRing* transmit, TelnetRing* receive, std::atomic<int>* socket_entry,
                      const LinkTexts* link_texts) {
  index = number;
  tx = transmit;
  rx = receive;
  socket = socket_entry;
  texts = link_texts;
}

}  // namespace corvane::linedrv
