# What the simulation's sources (sim/*.cpp) link, in one place for every
# target that builds them: the simulator's library and the fuzz build's
# seed tool and batch harness. SQLite evaluates the SELECTs over the
# simulated catalogue (sql_engine.cpp); the system's MIT GSSAPI
# (libkrb5-dev) accepts Windows logins (auth_acceptor.cpp); libcurl, with
# its AWS Signature Version 4 signing, makes the S3 uploads of BACKUP TO
# URL = 's3://...' (s3_upload.cpp). Only the simulation links these.
if(NOT TARGET sim_deps)
  find_package(SQLite3 REQUIRED)
  find_package(CURL REQUIRED)
  add_library(sim_deps INTERFACE)
  target_link_libraries(sim_deps INTERFACE pthread OpenSSL::SSL OpenSSL::Crypto SQLite::SQLite3 gssapi_krb5
                        CURL::libcurl)
endif()
