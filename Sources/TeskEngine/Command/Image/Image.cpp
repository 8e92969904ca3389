/*
 * Builds the `image` command tree and the credential options that pull and push share. The
 * configure step creates the parent subcommand and hands it to one helper per operation, each of
 * which attaches its own subcommand. The options object binds flags to its own fields; once CLI11
 * has parsed the subcommand it was added to, a callback records what was given and validates it.
 * An action therefore starts with the username and password either both given or both absent.
 */
#include <cstdlib>
#include <iostream>

#include "TeskEngine/Command/Command.hpp"
#include "TeskEngine/Util/CLIErrors.hpp"

namespace tesk::cli::Command {

void Image::configure(CLI::App& parent, Registry& registry) {
    auto* image = parent.add_subcommand("image", "Manage Tesk images including pushing, pulling, and other operations.");
    image->set_help_flag("-h,--help", "Show help information.");
    registry.setDiscussion(image,
                           "The `image` command provides a variety of operations to manage Tesk images in a container registry.\n"
                           "You can push images to a registry, pull images from a registry, and perform additional actions such as\n"
                           "exporting, importing, copying, listing, and deleting images. These operations allow for effective image\n"
                           "management in your Tesk environment.\n");
    configurePush(*image, registry);
    configurePull(*image, registry);
    configureExport(*image, registry);
    configureImport(*image, registry);
    configureList(*image, registry);
    configureCopy(*image, registry);
    configureDelete(*image, registry);
    configureSplitConfiguration(*image, registry);
}

void Image::ImagePushPullOptions::add(CLI::App& app) {
    app.add_flag("--insecure", insecure,
                 "Use HTTP instead of HTTPS for registry requests. This is insecure and should only be used in trusted networks.");
    auto* user = app.add_option("-u,--username", username, "The username used for authenticating with the image registry.");
    auto* pass = app.add_option("-p,--password", password, "The password used for authenticating with the image registry.");
    auto* stdinFlag = app.add_flag("--password-stdin", passwordStdin,
                                   "Read the registry password from standard input (one line), so that it does not show in the process list.");
    pass->excludes(stdinFlag);
    (void)user;
    // The callback keeps a pointer to this object, so the object must stay at the same address
    // until parsing ends. Presence is taken from the option counts, not from the strings, so an
    // empty value typed by the user still counts as given.
    app.parse_complete_callback([this, &app] {
        usernameGiven = app.count("--username") > 0;
        passwordGiven = app.count("--password") > 0 || passwordStdin;
        validate();
    });
}

void Image::ImagePushPullOptions::validate() {
    // The environment's password only completes a username given on the
    // command line; alone it is no attempt to authenticate.
    if (usernameGiven && !passwordGiven) {
        if (const char* fromEnvironment = std::getenv(passwordEnvironmentVariable)) {
            password = fromEnvironment;
            passwordGiven = true;
        }
    }
    // Neither given means anonymous access and passes. A password without a username, also through
    // --password-stdin, fails here before standard input is touched.
    if (usernameGiven != passwordGiven)
        throw CLIValidationError("Both username and password must be provided for registry authentication.");
    if (passwordStdin) {
        std::string line;
        std::getline(std::cin, line);
        // Input with CRLF line ends leaves a '\r' behind getline: "abc\r" becomes "abc".
        if (!line.empty() && line.back() == '\r') line.pop_back();
        password = line;
    }
}

}  // namespace tesk::cli::Command
