// pkcs1: catalogue entry of the PKCS#1 v1.5 signature encoding: the DER prefixes of DigestInfo
// (SEQUENCE { AlgorithmIdentifier { hash OID, NULL }, OCTET STRING of the hash's length }) that
// RSA signing code keeps as byte strings. The prefixes are encoded here from the hash OIDs.
#pragma once

#include <cstdint>
#include <vector>

#include "catalogue.h"

// The DigestInfo prefixes of MD5, SHA-1, SHA-224, SHA-256, SHA-384, SHA-512, SHA-512/224 and
// SHA-512/256, in that order.
std::vector<std::vector<uint8_t>> velmoSigDigestInfoPrefixes();

void velmoSigAddPkcs1(SigCatalogue* p);
