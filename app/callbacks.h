// The operator commands: every callback named in the resource file, and which of them may run
// while another command runs.
#pragma once

#include <array>
#include <string_view>

// The callbacks whose commands run while another command runs (its event processing delivers
// clicks and key presses). A commit of any other callback that arrives meanwhile is ignored: no
// command may start inside another on the same port, replace the job under a running update or
// hold the running command with a pop-up that waits for an answer. Help texts (right clicks) are
// shown in any case, without holding the running command.
constexpr std::array<std::string_view, 6> ALLOWED_WHILE_BUSY = {
    "CBF_ButtonDisarmTessmark",  // the abort request of a running download
    "CBF_ButtonClearWindow",     // the running command's service record keeps its own text
    "CBF_MAINP",                 // the access gate (right double click): its pop-up waits for
    "CBF_FWUDP",                 // nothing, and a wrong password is told without waiting
    "CBF_StringEnterPW",
    "CBF_ButtonReturnToFWUDP",  // back from the editor to FWUDP
};

// Whether the command of `callback` may run while another runs.
bool AllowedWhileBusy(std::string_view callback);
