#pragma once
// File transfer joins the program: the session loop's file handlers and the reset's clean-up.

namespace service::remote_desk {

void install_file_transfer();

}  // namespace service::remote_desk
