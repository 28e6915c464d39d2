// Test helper: one store action per run, reported on stdout as one line.
//   open <root>                       open (and create) the registry; prints "ok <user_version>"
//   lease <root> <name> <app>         takes a lease, prints "ready", holds it until stdin closes
//   exclusive-lease <root> <uid>      holds the model's lease file exclusively until stdin closes
//   maintenance <root>                holds .maintenance.lock exclusively until stdin closes
//   staging <root> <uid>              holds the model's staging lock until stdin closes
//   use <root> <uid> <app> <n>        records n uses of the model, one write transaction each
// A refused action prints "error <kind number> <message>" and exits 2.
#include <tarnwick-core/locks.hpp>
#include <tarnwick-core/records.hpp>
#include <tarnwick-core/registry.hpp>

#include <cstdio>
#include <iostream>
#include <string>
#include <unistd.h>

namespace {

int fail(const tarnwick::StoreError& e) {
    std::cout << "error " << static_cast<int>(e.kind()) << " " << e.message() << std::endl;
    return 2;
}

int hold() {
    std::cout << "ready" << std::endl;
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 64;
    const std::string cmd = argv[1];
    const std::filesystem::path root = argv[2];
    if (cmd == "open") {
        auto reg = tarnwick::open_registry(root / "registry.sqlite");
        if (!reg) return fail(reg.error());
        auto stmt = reg->db.prepare("PRAGMA user_version");
        if (!stmt || !stmt->step().value_or(false)) return 3;
        std::cout << "ok " << stmt->column_int64(0) << std::endl;
        return 0;
    }
    if (cmd == "lease" && argc == 5) {
        auto reg = tarnwick::open_registry(root / "registry.sqlite");
        if (!reg) return fail(reg.error());
        auto lease = tarnwick::acquire_lease(*reg, argv[3], argv[4]);
        if (!lease) return fail(lease.error());
        return hold();
    }
    if (cmd == "exclusive-lease" && argc == 4) {
        auto lock = tarnwick::lock_lease_exclusive(root / "leases", argv[3]);
        if (!lock) return fail(lock.error());
        return hold();
    }
    if (cmd == "maintenance") {
        auto lock = tarnwick::store_maintenance_exclusive_lock(root);
        if (!lock) return fail(lock.error());
        return hold();
    }
    if (cmd == "staging" && argc == 4) {
        auto lock = tarnwick::store_staging_lock(root, argv[3]);
        if (!lock) return fail(lock.error());
        return hold();
    }
    if (cmd == "use" && argc == 6) {
        auto reg = tarnwick::open_registry(root / "registry.sqlite");
        if (!reg) return fail(reg.error());
        std::cout << "ready" << std::endl;
        for (int i = 0, n = std::stoi(argv[5]); i < n; ++i) {
            auto ok =
                tarnwick::record_model_use(*reg, argv[3], argv[4], std::nullopt, tarnwick::PinRequest::Keep, "ensure");
            if (!ok) return fail(ok.error());
        }
        return 0;
    }
    return 64;
}
